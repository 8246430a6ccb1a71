// Composition of one queued message: relay settings and display name from the
// mail store, the MIME text (fixed header order; HTML part, then one base64
// part per readable attachment), DKIM signing and hand-over to the transport.
// The result of `sendEmailWithFullDetails` is the transport's error, or none.
#pragma once

#include "core/db.h"
#include "core/service.h"
#include "outbound/transport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::outbound {

struct OutgoingMail {
    std::string sender;
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body;
    std::vector<std::string> attachmentPaths;
};

// The mail_config keys "smtp_host", "smtp_port", "smtp_user", "smtp_pass";
// absent keys, NULL values and a failed query read as empty.
struct RelaySettings {
    std::string host;
    std::string port;
    std::string user;
    std::string pass;
};
RelaySettings readRelaySettings(db::Database& db);

// The time-dependent parts of a message, taken once per message.
struct MessageStamp {
    int64_t idNanos = 0;  // Message-ID
    long pid = 0;
    std::string date;           // RFC 5322 date text
    int64_t boundaryNanos = 0;  // multipart boundary "np%x"
};
MessageStamp currentStamp();

struct ComposedMessage {
    std::string text;                 // CRLF line ends, unsigned
    std::string domain;               // signing domain
    std::vector<std::string> envelope;  // to, then cc, then bcc recipients
};

// Builds the message; looks the sender's display name up in mail_addresses.
ComposedMessage buildMessage(db::Database& db, const OutgoingMail& mail, const MessageStamp& stamp);

// Composes, signs and delivers through the relay host when one is set, else
// directly to each envelope recipient (stopping at the first failure).
DeliveryError sendEmailWithFullDetails(const vx::ServiceContext& context, const OutgoingMail& mail);

}  // namespace vx::outbound
