/*
 * Tests the process-wide cipher registry: the standard registration of eight ciphers in a fixed
 * order, lookup by id and its error for unknown ids, name truncation, duplicate ids, references
 * that stay valid as the registry grows, and concurrent registration. The fixture empties the
 * registry before and after each test, so no test sees entries left by another. Most checks
 * compare registry entries one by one against the local table of id, class and name.
 */
#include "database/PwdCipherRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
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

namespace qv {
namespace {

// SetUp and TearDown both free the shared registry, so each test starts from zero entries and
// leaves none behind, whatever order the tests run in.
class CipherRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { FreeCipherRegistry(); }
    void TearDown() override { FreeCipherRegistry(); }
};

// Returns the what() text of the Exception that FindCipherById throws for id, or a marker text
// when the lookup returns normally, so tests can compare error texts exactly.
std::string FindErrorText(std::uint8_t id) {
    try {
        FindCipherById(id);
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

struct StandardCipher {
    std::uint8_t id;
    TCrypto_cipherref cipherClass;
    const char* name;
};

// The order RegisterStandardCiphers must produce: row i is expected to match registry entry i in
// id, class pointer and name.
const StandardCipher kStandardOrder[] = {
    {5, &TCrypto_blowfish::Class, "Blowfish"}, {7, &TCrypto_cast128::Class, "Cast128"},
    {24, &TCrypto_3des::Class, "3DES"},        {19, &TCrypto_rc4::Class, "RC4"},
    {9, &TCrypto_rijndael::Class, "AES"},      {26, &TCrypto_serpent::Class, "Serpent"},
    {25, &TCrypto_tea::Class, "Tea"},          {6, &TCrypto_twofish::Class, "Twofish"},
};

// Besides each field, this checks that FindCipherById returns the very entry stored at index i
// (same address), and that an index one past the end throws std::out_of_range instead of reading
// out of bounds.
TEST_F(CipherRegistryTest, StandardRegistrationHasTheEightCiphersInOrder) {
    RegisterStandardCiphers();
    ASSERT_EQ(CipherRegistryCount(), std::size(kStandardOrder));
    for (std::size_t i = 0; i < std::size(kStandardOrder); ++i) {
        SCOPED_TRACE(kStandardOrder[i].name);
        const TCipherRegEntry& entry = CipherRegistryEntry(i);
        EXPECT_EQ(entry.Id, kStandardOrder[i].id);
        EXPECT_EQ(entry.Class, kStandardOrder[i].cipherClass);
        EXPECT_EQ(entry.Name, kStandardOrder[i].name);
        EXPECT_EQ(&FindCipherById(kStandardOrder[i].id), &entry);
    }
    // The default list holds one id byte per registered entry, in registration order.
    EXPECT_EQ(DefaultCipherList(), std::string("\x05\x07\x18\x13\x09\x1a\x19\x06", 8));
    EXPECT_THROW(CipherRegistryEntry(std::size(kStandardOrder)), std::out_of_range);
}

TEST_F(CipherRegistryTest, IdFiveGivesABlowfishThatWorks) {
    RegisterStandardCiphers();
    const TCipherRegEntry& entry = FindCipherById(5);
    ASSERT_EQ(entry.Class, &TCrypto_blowfish::Class);
    const auto cipher = entry.Class->Create();
    EXPECT_EQ(&cipher->ClassRef(), &TCrypto_blowfish::Class);
}

TEST_F(CipherRegistryTest, UnknownIdRaises) {
    // This check runs before any registration, so an empty registry gives the same error as an id
    // that no cipher has.
    EXPECT_EQ(FindErrorText(5), "Encryption algorithm not found.");  // empty registry
    RegisterStandardCiphers();
    for (const std::uint8_t id : {0, 8, 255}) {
        EXPECT_EQ(FindErrorText(id), "Encryption algorithm not found.") << int(id);
    }
}

// RegisterStandardCiphers adds nothing to a registry that already holds an entry, so the list
// keeps only the cipher registered by hand; a second standard call after the first fill also adds
// nothing and the count stays at 8.
TEST_F(CipherRegistryTest, StandardRegistrationLeavesAFilledRegistryAlone) {
    RegisterCipher(&TCrypto_tea::Class);
    RegisterStandardCiphers();
    EXPECT_EQ(DefaultCipherList(), std::string(1, '\x19'));

    FreeCipherRegistry();
    RegisterStandardCiphers();
    RegisterStandardCiphers();
    EXPECT_EQ(CipherRegistryCount(), 8u);
}

struct NameCase {
    const char* label;
    std::string algorithmName;
    std::string registeredName;
};

class CipherRegistryNameTest : public CipherRegistryTest, public ::testing::WithParamInterface<NameCase> {};

// Registers a class with id 200, which no standard cipher uses, named by the parameter; the stored
// name must equal the expected truncation.
TEST_P(CipherRegistryNameTest, NameIsCutToFiftyCharacters) {
    const TCrypto_cipherclass testClass{200, GetParam().algorithmName.c_str(), 128, nullptr, nullptr};
    RegisterCipher(&testClass);
    EXPECT_EQ(FindCipherById(200).Name, GetParam().registeredName);
}

// Concatenates `times` copies of unit; zero or a negative count gives an empty string.
std::string Repeat(std::string_view unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// Sixty distinct single-byte characters, so a cut after 50 shows exactly where it fell.
const std::string kSixty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";

// In the two-byte case the input is 60 characters (120 bytes) and the expected name is 50
// characters (100 bytes), so the limit counts characters, not bytes.
INSTANTIATE_TEST_SUITE_P(Names, CipherRegistryNameTest,
                         ::testing::Values(NameCase{"Sixty", kSixty, kSixty.substr(0, 50)},
                                           NameCase{"Fifty", kSixty.substr(0, 50), kSixty.substr(0, 50)},
                                           NameCase{"Short", "X", "X"}, NameCase{"Empty", "", ""},
                                           // a character is never split in half
                                           NameCase{"TwoByteChars", Repeat("\xC3\xA9", 60), Repeat("\xC3\xA9", 50)}),
                         [](const auto& paramInfo) { return paramInfo.param.label; });

// Neither a repeated class nor a new class with an existing id is refused: all three entries are
// appended, and lookup by id returns the earliest one.
TEST_F(CipherRegistryTest, RepeatedIdsStayAndTheFirstWins) {
    const TCrypto_cipherclass sameId{25, "Other", 128, nullptr, nullptr};
    RegisterCipher(&TCrypto_tea::Class);
    RegisterCipher(&TCrypto_tea::Class);
    RegisterCipher(&sameId);
    ASSERT_EQ(CipherRegistryCount(), 3u);
    EXPECT_EQ(&FindCipherById(25), &CipherRegistryEntry(0));
    EXPECT_EQ(CipherRegistryEntry(1).Class, &TCrypto_tea::Class);
    EXPECT_EQ(CipherRegistryEntry(2).Name, "Other");
    EXPECT_EQ(DefaultCipherList(), std::string(3, '\x19'));
}

// The reference taken before 1000 further registrations must still read "Blowfish", which holds
// only if entries do not move when the registry grows; freeing then empties both the count and the
// default list.
TEST_F(CipherRegistryTest, EntriesStayValidWhileTheRegistryGrows) {
    RegisterStandardCiphers();
    const TCipherRegEntry& blowfish = FindCipherById(5);
    for (int i = 0; i < 1000; ++i) RegisterCipher(&TCrypto_rc4::Class);
    EXPECT_EQ(blowfish.Name, "Blowfish");  // AddressSanitizer reports a dangling reference
    FreeCipherRegistry();
    EXPECT_EQ(CipherRegistryCount(), 0u);
    EXPECT_EQ(DefaultCipherList(), "");
}

// First phase: in each of 20 rounds, four threads race RegisterStandardCiphers and must leave
// exactly one standard fill, in order. Second phase: four threads each register 250 times while
// looking up, and all 4 × 250 = 1000 entries must be present.
TEST_F(CipherRegistryTest, ConcurrentRegistrationLosesNothingAndFillsOnce) {
    for (int round = 0; round < 20; ++round) {
        FreeCipherRegistry();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([] { RegisterStandardCiphers(); });
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(DefaultCipherList(), std::string("\x05\x07\x18\x13\x09\x1a\x19\x06", 8));
    }

    FreeCipherRegistry();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) {
                RegisterCipher(&TCrypto_serpent::Class);
                (void)FindCipherById(26);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(CipherRegistryCount(), 1000u);
}

}  // namespace
}  // namespace qv
