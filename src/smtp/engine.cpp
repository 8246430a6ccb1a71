// The ESMTP state machine. Replies follow RFC 5321 section 4.2 with enhanced
// codes (RFC 3463); session operations decide policy, this file only checks
// syntax and sequence and turns their errors into replies.
#include "smtp/engine.h"

#include "smtp/command.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_map>

namespace vx::smtp {

namespace {

using Handler = void (Engine::*)(const std::string&, const std::string&);

// Dispatch table: verb -> handler. Verbs not listed are unrecognised.
const std::unordered_map<std::string, Handler>& commandTable() {
    // Built once on first call and shared by every Engine after that. Several verbs map to
    // handleSimple, which tells them apart by the verb string it is handed; lookup matches the
    // verb exactly as parseCommandLine returned it.
    static const std::unordered_map<std::string, Handler> table = {
        {"HELO", &Engine::handleHello},     {"EHLO", &Engine::handleHello},
        {"LHLO", &Engine::handleSimple},    {"MAIL", &Engine::handleMail},
        {"RCPT", &Engine::handleRcpt},      {"DATA", &Engine::handleData},
        {"BDAT", &Engine::handleBdat},      {"AUTH", &Engine::handleAuth},
        {"STARTTLS", &Engine::handleStartTls}, {"RSET", &Engine::handleSimple},
        {"NOOP", &Engine::handleSimple},    {"VRFY", &Engine::handleSimple},
        {"QUIT", &Engine::handleSimple},    {"SEND", &Engine::handleSimple},
        {"SOML", &Engine::handleSimple},    {"SAML", &Engine::handleSimple},
        {"EXPN", &Engine::handleSimple},    {"HELP", &Engine::handleSimple},
        {"TURN", &Engine::handleSimple},
    };
    return table;
}

constexpr EnhancedCode kOk{2, 0, 0};
constexpr EnhancedCode kBadSequence{5, 5, 1};
constexpr EnhancedCode kBadSyntax{5, 5, 2};
constexpr EnhancedCode kBadParameter{5, 5, 4};
constexpr EnhancedCode kTooBig{5, 3, 4};

// Accepts only a whole run of decimal digits that fits in 32 bits: "42" gives 42, while "", "42x",
// "-1", " 42" and "4294967296" give nullopt, because from_chars fails, stops early or reports out
// of range.
std::optional<uint32_t> parseUint32(std::string_view text) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Splits on runs of spaces and tabs and drops empty pieces, so " 10  LAST " gives {"10", "LAST"}
// and an all-blank argument gives an empty vector.
std::vector<std::string> fields(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        size_t end = start;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

}  // namespace

// No session exists yet. handleHello creates it at the first greeting, and the handlers that
// dereference session_ (MAIL, RCPT, AUTH) are reached only past checks on helo_ or fromReceived_,
// which are set only once it exists.
Engine::Engine(Backend& backend, EngineSettings settings)
    : backend_(backend), settings_(std::move(settings)) {}

// Ending the session here means Logout runs even if the I/O layer never calls close. A second
// close does nothing, because the first one resets session_.
Engine::~Engine() { close(); }

// Also used by onTlsResult to end the session started before TLS while the connection goes on; the
// next greeting then creates a fresh one.
void Engine::close() {
    if (session_) session_->Logout();
    session_.reset();
}

// Replies accumulate in step_.output, so one input can yield several replies, such as
// protocolError's error followed by its closing 500.
void Engine::reply(int code, EnhancedCode enhanced, std::string text) {
    step_.output += formatReply(Reply{code, enhanced, {std::move(text)}});
}

void Engine::replyLines(int code, EnhancedCode enhanced, std::vector<std::string> lines) {
    step_.output += formatReply(Reply{code, enhanced, std::move(lines)});
}

// A session error that carries its own Reply is sent verbatim; only otherwise are the caller's
// codes used, with the error's text.
void Engine::replyError(int code, EnhancedCode enhanced, const SessionError& error) {
    if (error.reply) {
        step_.output += formatReply(*error.reply);
    } else {
        reply(code, enhanced, error.text);
    }
}

// Only errors raised from onLine (unparseable line, empty or unknown verb) pass through here and
// count; handler replies do not. errorCount_ is never lowered, so with a limit of 3 the first
// three errors only reply and the fourth adds the 500 and closes.
void Engine::protocolError(int code, EnhancedCode enhanced, std::string text) {
    reply(code, enhanced, std::move(text));
    if (++errorCount_ > kMaxProtocolErrors) {
        reply(500, kBadSequence, "Too many errors. Quiting now");
        step_.next = Next::Close;
    }
}

// Puts a fresh default Step in place of the moved-from one, whose string contents are unspecified.
// Each input therefore starts with empty output and Next::ReadLine unless a handler changes it.
Step Engine::finish() {
    Step out = std::move(step_);
    step_ = Step{};
    return out;
}

// Ends the mail transaction only: BDAT progress, the envelope flags and the session's own state.
// The greeting, TLS, authentication and errorCount_ survive it.
void Engine::resetTransaction() {
    bdatActive_ = false;
    bdatLast_ = false;
    bdatBytes_ = 0;
    bdatBuffer_.clear();
    if (session_) session_->Reset();
    fromReceived_ = false;
    recipients_ = 0;
}

Step Engine::greet() {
    replyLines(220, EnhancedCode::none(), {fmt::format("{} ESMTP Service Ready", settings_.serverName)});
    return finish();
}

Step Engine::onLine(std::string_view line) {
    // While a SASL exchange is open, each line is a client response and is never parsed as a
    // command.
    if (sasl_) {
        onAuthResponse(line);
        return finish();
    }
    auto command = parseCommandLine(line);
    // A line parseCommandLine cannot parse gets 501; a parsed line with an empty verb gets 500.
    // Both count as protocol errors.
    if (!command) {
        protocolError(501, kBadSyntax, "Bad command");
    } else if (command->verb.empty()) {
        protocolError(500, kBadSyntax, "Error: bad syntax");
    } else if (auto it = commandTable().find(command->verb); it != commandTable().end()) {
        (this->*(it->second))(command->verb, command->argument);
    } else {
        protocolError(500, kBadSyntax, fmt::format("Syntax errors, {} command unrecognized", command->verb));
    }
    return finish();
}

Step Engine::onReadFailure(ReadFailure failure) {
    // Every failure ends the connection; an end of stream writes no reply. An open SASL exchange
    // is dropped as well.
    switch (failure) {
    case ReadFailure::EndOfStream: break;
    case ReadFailure::Timeout: reply(421, {4, 4, 2}, "Idle timeout, bye bye"); break;
    case ReadFailure::TooLongLine: reply(500, {5, 4, 0}, "Too long line, closing connection"); break;
    case ReadFailure::Broken: reply(421, {4, 4, 0}, "Connection error, sorry"); break;
    }
    sasl_.reset();
    step_.next = Next::Close;
    return finish();
}

void Engine::handleSimple(const std::string& verb, const std::string&) {
    // RSET keeps the greeting, TLS and authentication and clears only the transaction. SEND, SOML,
    // SAML, EXPN, HELP and TURN all reach the final branch and get 502; none of these replies
    // counts towards the error limit.
    if (verb == "RSET") {
        resetTransaction();
        reply(250, kOk, "Session reset");
    } else if (verb == "NOOP") {
        reply(250, kOk, "I have successfully done nothing");
    } else if (verb == "VRFY") {
        reply(252, {2, 5, 0}, "Cannot VRFY user, but will accept message");
    } else if (verb == "QUIT") {
        reply(221, kOk, "Bye");
        step_.next = Next::Close;
    } else if (verb == "LHLO") {
        reply(500, kBadSequence, "This is not a LMTP server");
    } else {
        reply(502, kBadSequence, fmt::format("{} command not implemented", verb));
    }
}

void Engine::handleHello(const std::string& verb, const std::string& argument) {
    // helo_ is set just before the session is ensured in this same call, so wherever helo_ is
    // non-empty a session exists.
    auto domain = parseHelloArgument(argument);
    if (!domain) return reply(501, kBadSyntax, "Domain/address argument required for HELO");
    helo_ = *domain;
    // RFC 5321 section 4.1.4: a repeated greeting resets the transaction.
    if (session_) {
        resetTransaction();
    } else {
        session_ = backend_.NewSession();
    }
    // HELO gets a single line with no extensions; only EHLO lists them.
    if (verb == "HELO") return reply(250, kOk, "Hello " + helo_);
    std::vector<std::string> lines = {"Hello " + helo_, "PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES",
                                      "CHUNKING"};
    // STARTTLS is offered only before TLS and AUTH only under it, matching the refusals in
    // handleStartTls and handleAuth. With mechanisms {"PLAIN"} the line is "AUTH PLAIN"; with
    // none, no AUTH line is sent.
    if (!tls_) lines.push_back("STARTTLS");
    if (tls_) {
        auto mechanisms = session_->AuthMechanisms();
        std::string auth = "AUTH";
        for (auto& name : mechanisms) auth += " " + name;
        if (!mechanisms.empty()) lines.push_back(auth);
    }
    // The SIZE and RCPTMAX figures advertised here are the same settings enforced by
    // checkMailParameters, handleBdat and handleRcpt.
    lines.push_back(fmt::format("SIZE {}", settings_.maxMessageBytes));
    lines.push_back(fmt::format("LIMITS RCPTMAX={}", settings_.maxRecipients));
    replyLines(250, EnhancedCode::none(), std::move(lines));
}

bool Engine::checkMailParameters(const Parameters& parameters) {
    for (auto& [key, value] : parameters) {
        if (key == "SIZE") {
            auto size = parseUint32(value);
            // reply returns void, so the comma expression sends the reply and then returns false;
            // false means a reply is already written and the caller must stop. With the default
            // limit, SIZE=20000000 gets 552, while a value past 4294967295 fails to parse and gets
            // 501.
            if (!size) return reply(501, kBadParameter, "Unable to parse SIZE as an integer"), false;
            if (*size > settings_.maxMessageBytes) return reply(552, kTooBig, "Max message size exceeded"), false;
        } else if (key == "BODY") {
            std::string body = toUpper(value);
            if (body == "BINARYMIME") return reply(504, kBadParameter, "BINARYMIME is not implemented"), false;
            if (body != "7BIT" && body != "8BITMIME") return reply(501, kBadParameter, "Unknown BODY value"), false;
        } else if (key == "SMTPUTF8" || key == "REQUIRETLS" || key == "RET" || key == "ENVID") {
            return reply(504, kBadParameter, key + " is not implemented"), false;
        } else if (key == "AUTH") {
            // Any non-empty AUTH value is accepted and then not used.
            if (value.empty()) return reply(500, kBadParameter, "Malformed AUTH parameter value"), false;
        } else {
            return reply(500, kBadParameter, "Unknown MAIL FROM argument"), false;
        }
    }
    return true;
}

void Engine::handleMail(const std::string&, const std::string& argument) {
    if (helo_.empty()) return reply(502, kBadSequence, "Please introduce yourself first.");
    if (bdatActive_) return reply(502, kBadSequence, "MAIL not allowed during message transfer");
    auto rest = cutPrefixFold(argument, "FROM:");
    auto path = rest ? parseReversePath(trimSpace(*rest)) : std::nullopt;
    if (!path) return reply(501, kBadSyntax, "Was expecting MAIL arg syntax of FROM:<address>");
    auto parameters = parseParameters(path->rest);
    if (!parameters) return reply(501, kBadParameter, "Unable to parse MAIL ESMTP parameters");
    if (!checkMailParameters(*parameters)) return;
    // On a session error fromReceived_ keeps its old value, so a refused MAIL opens no
    // transaction.
    if (auto error = session_->Mail(path->address, *parameters)) return replyError(451, {4, 0, 0}, *error);
    reply(250, kOk, fmt::format("Roger, accepting mail from <{}>", path->address));
    fromReceived_ = true;
}

bool Engine::checkRcptParameters(const Parameters& parameters) {
    // The loop returns on its first pass, so only an empty parameter list passes; the branches
    // only choose between 504 for the listed extensions and 500 for the rest.
    for (auto& [key, value] : parameters) {
        if (key == "NOTIFY" || key == "ORCPT" || key == "RRVS" || key == "MT-PRIORITY") {
            return reply(504, kBadParameter, key + " is not implemented"), false;
        }
        if (key == "BY") return reply(504, kBadParameter, "DELIVERBY is not implemented"), false;
        return reply(500, kBadParameter, "Unknown RCPT TO argument"), false;
    }
    return true;
}

void Engine::handleRcpt(const std::string&, const std::string& argument) {
    // fromReceived_ is set only after a successful Mail, which also proves session_ exists.
    if (!fromReceived_) return reply(502, kBadSequence, "Missing MAIL FROM command.");
    if (bdatActive_) return reply(502, kBadSequence, "RCPT not allowed during message transfer");
    auto rest = cutPrefixFold(argument, "TO:");
    auto path = rest ? parsePath(trimSpace(*rest)) : std::nullopt;
    if (!path) return reply(501, kBadSyntax, "Was expecting RCPT arg syntax of TO:<address>");
    // The limit is checked before parameters are parsed, and recipients_ grows only when the
    // session accepts. With the default of 50, the 51st RCPT gets 452 and the count stays at 50.
    if (recipients_ >= settings_.maxRecipients) {
        return reply(452, {4, 5, 3},
                     fmt::format("Maximum limit of {} recipients reached", settings_.maxRecipients));
    }
    auto parameters = parseParameters(path->rest);
    if (!parameters) return reply(501, kBadParameter, "Unable to parse RCPT ESMTP parameters");
    if (!checkRcptParameters(*parameters)) return;
    if (auto error = session_->Rcpt(path->address, *parameters)) return replyError(451, {4, 0, 0}, *error);
    ++recipients_;
    reply(250, kOk, fmt::format("I'll make sure <{}> gets this", path->address));
}

void Engine::handleData(const std::string&, const std::string& argument) {
    if (!argument.empty()) return reply(501, kBadParameter, "DATA command should not have any arguments");
    if (bdatActive_) return reply(502, kBadSequence, "DATA not allowed during message transfer");
    // Needs MAIL and at least one accepted recipient; the I/O layer then reads the text and calls
    // onDataRead.
    if (!fromReceived_ || recipients_ == 0) return reply(502, kBadSequence, "Missing RCPT TO command.");
    replyLines(354, EnhancedCode::none(), {"Go ahead. End your data with <CR><LF>.<CR><LF>"});
    step_.next = Next::ReadData;
}

void Engine::handleBdat(const std::string&, const std::string& argument) {
    auto words = fields(argument);
    if (words.empty()) return reply(501, kBadParameter, "Missing chunk size argument");
    if (words.size() > 2) return reply(501, kBadParameter, "Too many arguments");
    auto size = parseUint32(words[0]);
    // RFC 3030 section 2: the chunk follows the command whatever the reply,
    // so a refused chunk is still read and dropped, never taken as commands.
    auto refuse = [&](int code, EnhancedCode enhanced, std::string text) {
        reply(code, enhanced, std::move(text));
        // Only a valid, non-zero size names bytes to skip. With a malformed size nothing can be
        // skipped, which is why that check uses plain reply instead.
        if (size && *size > 0) {
            step_.next = Next::DiscardChunk;
            step_.chunkSize = *size;
        }
    };
    // Checked before the size is validated: "BDAT 5" with no recipient gets 502 and discards 5
    // bytes, while "BDAT x" gets 502 with nothing discarded.
    if (!fromReceived_ || recipients_ == 0) return refuse(502, kBadSequence, "Missing RCPT TO command.");
    bool last = words.size() == 2;
    // "BDAT 100 FOO" gets 501, and the 100 bytes are still skipped.
    if (last && toUpper(words[1]) != "LAST") return refuse(501, kBadParameter, "Unknown BDAT argument");
    if (!size) return reply(501, kBadParameter, "Malformed size argument");
    // bdatBytes_ totals the chunks received so far, so the limit covers the whole message. With
    // 10485760 allowed and 10000000 already received, a chunk of 500000 gets 552 and is skipped,
    // and the transaction is dropped with all its earlier chunks.
    if (bdatBytes_ + *size > settings_.maxMessageBytes) {
        refuse(552, kTooBig, "Max message size exceeded");
        return resetTransaction();
    }
    // From here MAIL, RCPT and DATA are refused until a reset (the one after delivery, RSET or a
    // refusal) clears bdatActive_.
    bdatActive_ = true;
    bdatLast_ = last;
    step_.next = Next::ReadChunk;
    step_.chunkSize = *size;
}

Step Engine::onChunk(std::string bytes) {
    bdatBytes_ += bytes.size();
    bdatBuffer_ += bytes;
    // Each chunk before LAST gets its own 250 and leaves bdatActive_ set while the buffer grows.
    if (!bdatLast_) {
        reply(250, kOk, "Continue");
        return finish();
    }
    // The buffer is moved into an immutable shared string and then cleared, since a moved-from
    // string's contents are unspecified; the transaction is reset only in onDataResult.
    message_ = std::make_shared<const std::string>(std::move(bdatBuffer_));
    bdatBuffer_.clear();
    step_.next = Next::DeliverMessage;
    return finish();
}

Step Engine::onDataRead(std::string text, bool tooLarge) {
    // An oversized text is neither kept nor delivered; the peer gets 552 and must start again with
    // MAIL.
    if (tooLarge) {
        reply(552, kTooBig, "Maximum message size exceeded");
        resetTransaction();
        return finish();
    }
    message_ = std::make_shared<const std::string>(std::move(text));
    step_.next = Next::DeliverMessage;
    return finish();
}

Step Engine::onTransferFailure(ReadFailure failure) {
    // The rest of the text cannot be told from commands any more, so the
    // connection always ends here.
    if (failure == ReadFailure::Timeout) {
        reply(554, {5, 0, 0}, "Error: transaction failed: i/o timeout");
    } else if (failure == ReadFailure::TooLongLine) {
        reply(500, {5, 4, 0}, "Too long line, closing connection");
    }
    // End of stream and a broken connection get no reply; in every case the transaction is dropped
    // and the connection closed.
    resetTransaction();
    step_.next = Next::Close;
    return finish();
}

// Leaves message_ null, so the engine keeps no reference after handing the text over; a second
// call returns null.
std::shared_ptr<const std::string> Engine::takeMessage() { return std::move(message_); }

Step Engine::onDataResult(const OpResult& result) {
    // An empty OpResult means success. A failure with its own Reply is sent verbatim, otherwise
    // 554 with the session's text; either way the transaction ends, so the next message needs a
    // new MAIL.
    if (!result) {
        reply(250, kOk, "OK: queued");
    } else if (result->reply) {
        step_.output += formatReply(*result->reply);
    } else {
        reply(554, {5, 0, 0}, "Error: transaction failed: " + result->text);
    }
    resetTransaction();
    return finish();
}

void Engine::handleStartTls(const std::string&, const std::string&) {
    if (tls_) return reply(502, kBadSequence, "Already running in TLS");
    // The 220 goes into this step's output, which the I/O layer writes before the handshake that
    // StartTls asks for.
    reply(220, kOk, "Ready to start TLS");
    step_.next = Next::StartTls;
}

Step Engine::onTlsResult(bool ok) {
    if (!ok) {
        // A failed handshake always ends the connection after a 550.
        reply(550, {5, 0, 0}, "Handshake error");
        step_.next = Next::Close;
        return finish();
    }
    tls_ = true;
    // RFC 3207 section 4.2: forget everything learnt before TLS.
    resetTransaction();
    // resetTransaction runs first, so the old session gets Reset before close calls its Logout and
    // drops it. Clearing helo_ makes MAIL and AUTH refuse until a new EHLO creates a fresh
    // session. Success sends no reply of its own.
    close();
    helo_.clear();
    didAuth_ = false;
    return finish();
}

void Engine::handleAuth(const std::string&, const std::string& argument) {
    // The checks run in this order, so a bare AUTH sent without TLS gets 502 "Missing parameter"
    // rather than 523.
    if (helo_.empty()) return reply(502, kBadSequence, "Please introduce yourself first.");
    if (didAuth_) return reply(503, kBadSequence, "Already authenticated");
    auto words = fields(argument);
    if (words.empty()) return reply(502, kBadParameter, "Missing parameter");
    if (!tls_) return reply(523, {5, 7, 10}, "TLS is required");
    std::optional<std::string> initial;
    if (words.size() > 1) {
        // "=" stands for an empty initial response, which differs from none at all: "AUTH PLAIN ="
        // passes "", "AUTH PLAIN" passes nullopt.
        initial = words[1] == "=" ? std::optional<std::string>("") : decodeBase64(words[1]);
        if (!initial) return reply(454, {4, 7, 0}, "Invalid base64 data");
    }
    OpResult error;
    // The mechanism name is upper-cased first. AuthMech signals failure by returning null and may
    // fill error; an empty error becomes a generic "auth error" text.
    sasl_ = session_->AuthMech(toUpper(words[0]), error);
    if (!sasl_) return replyError(454, {4, 7, 0}, error.value_or(SessionError::plain("auth error")));
    continueAuth(initial);
}

void Engine::continueAuth(const std::optional<std::string>& response) {
    // sasl_ stays set after a challenge, so onLine routes the next line to onAuthResponse. It is
    // dropped on error or completion, and only completion sets didAuth_.
    auto step = sasl_->next(response);
    if (step.error) {
        sasl_.reset();
        return replyError(454, {4, 7, 0}, *step.error);
    }
    if (step.done) {
        sasl_.reset();
        didAuth_ = true;
        return reply(235, kOk, "Authentication succeeded");
    }
    // An empty challenge is sent as empty text without calling encodeBase64.
    replyLines(334, EnhancedCode::none(), {step.challenge.empty() ? "" : encodeBase64(step.challenge)});
}

void Engine::onAuthResponse(std::string_view line) {
    // RFC 4954 section 4: "*" cancels the exchange.
    if (line == "*") {
        sasl_.reset();
        return reply(501, {5, 0, 0}, "Negotiation cancelled");
    }
    // Undecodable base64 ends the exchange with 454; the client must start a new AUTH.
    auto response = line == "=" ? std::optional<std::string>("") : decodeBase64(line);
    if (!response) {
        sasl_.reset();
        return reply(454, {4, 7, 0}, "Invalid base64 data");
    }
    continueAuth(response);
}

}  // namespace vx::smtp
