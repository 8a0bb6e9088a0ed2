/*
 * Keeps one process-wide list of cipher classes in registration order, each entry holding a name,
 * a one-byte id and the class. Every public function takes the registry's mutex for its whole
 * body, so appending, searching, counting and clearing never interleave. Lookups scan the list,
 * and the first entry with a matching id wins. Names are cut by UTF-8 characters rather than
 * bytes.
 */
#include "database/PwdCipherRegistry.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "crypto/CryptoBlowfish.h"
#include "crypto/CryptoCast128.h"
#include "crypto/CryptoDes.h"
#include "crypto/CryptoRc4.h"
#include "crypto/CryptoRijndael.h"
#include "crypto/CryptoSerpent.h"
#include "crypto/CryptoTea.h"
#include "crypto/CryptoTwofish.h"
#include "database/PwdResources.h"

namespace qv {

namespace {

// A count of UTF-8 characters, not bytes.
constexpr std::size_t kMaxNameChars = 50;

// Entries live behind unique_ptr so that references handed to readers survive later growth of
// the list; only FreeCipherRegistry invalidates them.
struct TCipherRegistry {
    std::mutex Lock;
    std::vector<std::unique_ptr<const TCipherRegEntry>> Entries;
};

// A function-local static, so it is built on first use, and C++ makes that construction
// thread-safe.
TCipherRegistry& Registry() {
    static TCipherRegistry registry;
    return registry;
}

// Cuts after maxChars UTF-8 characters so a name is never left with half a character.
std::string CutToChars(std::string_view text, std::size_t maxChars) {
    // Each byte that is not a continuation byte (10xxxxxx) starts a character. The cut falls at
    // the start of character maxChars+1. For "héllo" with maxChars 2, 'h' and 'é' count, and the
    // first 'l' returns "hé", which is three bytes.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (chars == maxChars) return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

// The caller must already hold registry.Lock. A null class throws before anything is appended. A
// null name is stored as empty, and the id keeps only its low byte.
void AppendLocked(TCipherRegistry& registry, TCrypto_cipherref cipherClass) {
    if (cipherClass == nullptr) throw Exception("No cipher class to register.");
    const std::string_view name = cipherClass->AlgorithmName != nullptr ? cipherClass->AlgorithmName : "";
    registry.Entries.push_back(std::make_unique<const TCipherRegEntry>(TCipherRegEntry{
        CutToChars(name, kMaxNameChars), static_cast<std::uint8_t>(cipherClass->AlgorithmId), cipherClass}));
}

}  // namespace

void RegisterCipher(TCrypto_cipherref cipherClass) {
    TCipherRegistry& registry = Registry();
    const std::lock_guard guard(registry.Lock);
    AppendLocked(registry, cipherClass);
}

// The lock guards only the search. The reference stays usable after it because the entry lives
// behind its unique_ptr.
const TCipherRegEntry& FindCipherById(std::uint8_t id) {
    TCipherRegistry& registry = Registry();
    const std::lock_guard guard(registry.Lock);
    for (const auto& entry : registry.Entries) {
        if (entry->Id == id) return *entry;
    }
    throw Exception(res::pwdbase::sEncryptionAlgorithmNotFound);
}

std::size_t CipherRegistryCount() {
    TCipherRegistry& registry = Registry();
    const std::lock_guard guard(registry.Lock);
    return registry.Entries.size();
}

const TCipherRegEntry& CipherRegistryEntry(std::size_t index) {
    TCipherRegistry& registry = Registry();
    const std::lock_guard guard(registry.Lock);
    // at() raises std::out_of_range for an index past the end.
    return *registry.Entries.at(index);
}

void FreeCipherRegistry() {
    TCipherRegistry& registry = Registry();
    const std::lock_guard guard(registry.Lock);
    registry.Entries.clear();
}

void RegisterStandardCiphers() {
    TCipherRegistry& registry = Registry();
    // The emptiness test and the filling share one lock hold, so two threads never both fill.
    const std::lock_guard guard(registry.Lock);
    if (!registry.Entries.empty()) return;
    for (TCrypto_cipherref cipherClass :
         {&TCrypto_blowfish::Class, &TCrypto_cast128::Class, &TCrypto_3des::Class, &TCrypto_rc4::Class,
          &TCrypto_rijndael::Class, &TCrypto_serpent::Class, &TCrypto_tea::Class, &TCrypto_twofish::Class}) {
        AppendLocked(registry, cipherClass);
    }
}

std::string DefaultCipherList() {
    TCipherRegistry& registry = Registry();
    const std::lock_guard guard(registry.Lock);
    std::string ids;
    ids.reserve(registry.Entries.size());
    // An id registered twice appears twice.
    for (const auto& entry : registry.Entries) ids.push_back(static_cast<char>(entry->Id));
    return ids;
}

}  // namespace qv
