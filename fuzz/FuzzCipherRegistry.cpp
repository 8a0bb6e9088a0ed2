// The cipher registry of the typed-value fuzzer: only the identity cipher. It replaces
// database/PwdCipherRegistry.cpp in that build.
#include "database/PwdCipherRegistry.h"

#include <stdexcept>

#include "database/PwdResources.h"
#include "fuzz/FuzzIdentityCipher.h"

namespace qv {

namespace {

const TCipherRegEntry& IdentityEntry() {
    static const TCipherRegEntry entry{"Identity", fuzz::TIdentityCipher::Id, &fuzz::TIdentityCipher::Class};
    return entry;
}

}  // namespace

void RegisterCipher(TCrypto_cipherref) {}

const TCipherRegEntry& FindCipherById(std::uint8_t id) {
    if (id == fuzz::TIdentityCipher::Id) return IdentityEntry();
    throw Exception(res::pwdbase::sEncryptionAlgorithmNotFound);
}

std::size_t CipherRegistryCount() {
    return 1;
}

const TCipherRegEntry& CipherRegistryEntry(std::size_t index) {
    if (index != 0) throw std::out_of_range("cipher registry index");
    return IdentityEntry();
}

void FreeCipherRegistry() {}

void RegisterStandardCiphers() {}

std::string DefaultCipherList() {
    return std::string(1, static_cast<char>(fuzz::TIdentityCipher::Id));
}

}  // namespace qv
