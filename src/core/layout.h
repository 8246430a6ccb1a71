// The fixed file layout and ports of the service as one value. Production uses
// FileLayout::production() and Ports{}; tests give a temporary root and free
// ports, so every component runs unchanged against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vx {

inline constexpr const char* kServiceName = "Velarix-mail";
inline constexpr const char* kVersion = "0.0.193";

struct FileLayout {
    // Stands for "/home": the panel lives under <home>/root/velarix and each
    // owner's raw mail under <home>/<owner>/.velarix/mail.
    std::filesystem::path home = "/home";

    static FileLayout production() { return FileLayout{}; }

    std::filesystem::path panelRoot() const { return home / "root" / "velarix"; }
    std::filesystem::path configDir() const { return panelRoot() / "config"; }
    std::filesystem::path serverConfig() const { return configDir() / "serverconfig.json"; }
    std::filesystem::path ssoTokens() const { return configDir() / "sso_tokens.json"; }
    std::filesystem::path domainsDb() const { return configDir() / "domains.db"; }
    std::filesystem::path mailDb() const { return configDir() / "velarix-mail.db"; }
    std::filesystem::path sessionKey() const { return configDir() / "velarix-mail.key"; }
    std::filesystem::path dkimDir() const { return configDir() / "dkim"; }
    std::filesystem::path usersDir() const { return panelRoot() / "users"; }
    // The caller must have checked `user` with isPlainFileName().
    std::filesystem::path userRecord(const std::string& user) const {
        return usersDir() / (user + ".json");
    }
    std::filesystem::path certsDir() const { return panelRoot() / "certs"; }
    std::filesystem::path attachmentsDir() const {
        return home / "root" / ".velarix" / "mail" / "attachments";
    }
    // The caller must have checked `owner` with isPlainFileName().
    std::filesystem::path userMailDir(const std::string& owner) const {
        return home / owner / ".velarix" / "mail";
    }
};

struct Ports {
    std::string smtpDefaultAddress = "0.0.0.0";
    uint16_t smtp = 25;
    uint16_t submission = 587;
    std::string httpAddress = "127.0.0.1";
    uint16_t http = 4031;
    // Port used for direct delivery to MX hosts.
    uint16_t mxDelivery = 25;
};

}  // namespace vx
