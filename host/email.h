// Mail of the host framework: one plain-text message handed to an SMTP relay.
#pragma once

#include <string>

#include "host/error.h"

namespace plindo::utils::email {

// A mail that could not be handed over (relay down, refused, timed out).
PLINDO_ERROR(EmailError, OSError);

// The relay every mail goes through: the setting GLIMMET_SMTP_RELAY ("host" or
// "host:port", read at each send), else "localhost:25".
std::string smtp_relay();

class EmailMsg {
 public:
  EmailMsg(std::string sender, std::string recipient, std::string subject, std::string body);

  // Hands the mail to the relay; returns once the relay has taken it, else
  // raises EmailError naming the recipient and the relay.
  void send() const;

  // The message as it goes over the wire: From, To, Subject, Date, Message-ID
  // and MIME headers, a blank line, the body; lines end in CRLF.
  std::string message() const;

  const std::string& sender() const { return sender_; }
  const std::string& recipient() const { return recipient_; }
  const std::string& subject() const { return subject_; }
  const std::string& body() const { return body_; }

 private:
  std::string sender_;
  std::string recipient_;
  std::string subject_;
  std::string body_;
};

}  // namespace plindo::utils::email
