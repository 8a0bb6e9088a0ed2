#pragma once

// The process-wide table that maps the one-byte cipher ids stored in database files to cipher
// classes. It is filled before databases open and is read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/CryptoBase.h"

namespace qv {

/// One registered cipher class; Name is its algorithm name cut to 50 characters.
struct TCipherRegEntry {
    std::string Name;
    std::uint8_t Id;
    TCrypto_cipherref Class;
};

/// Appends an entry for cipherClass, even when its id is already present.
void RegisterCipher(TCrypto_cipherref cipherClass);
/// The first entry in registration order with the id; raises qv::Exception
/// "Encryption algorithm not found." when there is none. The reference stays valid until
/// FreeCipherRegistry.
const TCipherRegEntry& FindCipherById(std::uint8_t id);
std::size_t CipherRegistryCount();
/// Raises std::out_of_range for an index at or past CipherRegistryCount().
const TCipherRegEntry& CipherRegistryEntry(std::size_t index);
/// Empties the registry; every entry reference handed out before becomes invalid.
void FreeCipherRegistry();
/// When the registry is empty, registers Blowfish, Cast128, 3DES, RC4, AES, Serpent, Tea and
/// Twofish in that order; a registry that holds anything is left as it is.
void RegisterStandardCiphers();
/// The ids of all entries in registration order, one byte each: the cipher cascade of a new
/// database.
std::string DefaultCipherList();

}  // namespace qv
