// What the certificate source offers the vault and trust-store sources (not
// for use elsewhere). No library type crosses it.
#pragma once

#include <memory>
#include <string>

#include "server/SSLUtils.h"

namespace orvn::sslinternal {

// A value drawn uniformly from [0, range) (range <= 256) by the library's
// random generator.
unsigned RandomBelow(unsigned range);
// Why cert is not an authority this agent made (empty when it is one): self-
// signed, CA:TRUE with path length 0, and exactly the agent's subject.
std::string NotOwnAuthority(const TCertificate& cert);
// The PFX (PKCS#12) content: its certificate with the key first. Answers
// nullptr with error set when it cannot be read with password.
std::unique_ptr<TMemoryCertStorage> ParsePFX(const std::string& data, const std::string& password, std::string& error);
// ca with its key as PFX, protected by password. Raises orvn::Exception.
std::string SavePFX(const TCertificate& ca, const std::string& password);

} // namespace orvn::sslinternal
