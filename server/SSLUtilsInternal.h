// What the certificate source offers the vault and trust-store sources (not
// for use elsewhere). No library type crosses it.
#pragma once

#include <memory>
#include <string>

#include "core/SecretStore.h"
#include "server/SSLUtils.h"

namespace orvn::sslinternal {

// A value drawn uniformly from [0, range) (range <= 256) by the library's
// random generator.
unsigned RandomBelow(unsigned range);
// A certificate (no key) from its DER encoding; nullptr when it is not one.
TCertificatePtr CertificateFromDER(const ByteArray& der);
// Why cert is not an authority this agent made (empty when it is one): self-
// signed, CA:TRUE with path length 0, and exactly the agent's subject.
std::string NotOwnAuthority(const TCertificate& cert);
// Whether ca carries critical name constraints (an authority made before them
// does not).
bool HasNameConstraints(const TCertificate& ca);
// Why ca must be made again for the names its server certificate carries now
// (empty when it need not): it has no critical name constraints, or they do
// not permit localhost, 127.0.0.1 or a name of the "san" file. The machine's
// own addresses come and go; one that is not permitted is left out instead.
std::string AuthorityLimitFault(const TCertificate& ca);
// The PFX (PKCS#12) content: its certificate with the key first. Answers
// nullptr with error set when it cannot be read with password.
std::unique_ptr<TMemoryCertStorage> ParsePFX(const std::string& data, const std::string& password, std::string& error);
// ca with its key as PFX, protected by password. Raises orvn::Exception.
std::string SavePFX(const TCertificate& ca, const std::string& password);

// Where the default vault's own random password is kept (per platform): on
// Linux the user's secret store ("VaultPassword", through the settings), on
// Windows a file beside the machine-wide vault, protected for the machine.
TSecretResult VaultSecretState();
// The password to open a vault with before the built-in one: the setting
// "VaultPassword", else (Windows) the machine's vault secret; empty when none.
std::string StoredVaultPassword();
// Raises orvn::Exception; nothing is written in the clear.
void StoreVaultSecret(const std::string& password);
// Leaves the vault file at path readable only by those who may (Linux: its
// 0600 mode already does; Windows: SYSTEM and Administrators only).
void ProtectVaultFile(const std::string& path);
// The trust steps of a reconfiguration run machine-wide only (Windows).
bool MachineWideTrustOnly();
// The folder of Firefox's "policies.json" (empty when Firefox is not installed).
std::string FirefoxPolicyDir();

} // namespace orvn::sslinternal
