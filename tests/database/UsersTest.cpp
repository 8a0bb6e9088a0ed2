// Users and groups: password digests, effective rights, memberships and their symmetry, the A
// rule of the users list, log-on and the default user, and the stream layout of the users list,
// also when damaged; entries a file could not hold are refused when they are made.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Stream.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::Cat;
using test::ErrorText;
using test::Le32;
using test::Text;

// Error texts are compared exactly as ErrorText returns them, so any change in the library's
// wording shows up as a failed expectation here.
const char kAccessDenied[] = "Access denied.";
const char kDamaged[] = "The data is damaged.";
const char kReadError[] = "Stream read error";
// This is the password for every container written and read in these tests. Load also sets it as
// the database password, so files made by FileWithUsers open with it.
const SecureString kFilePassword = "users";
// Passed unchanged to every WriteContainer call, so each container written here has the same
// layout and the plain parts of two writes can be compared.
const std::string kIds(1, '\x09');
// The first cases label a digest prefixed by these four zero bytes as the UTF-8 form and a bare
// 20-byte SHA-1 as the code-page form; on their own they also match an empty password.
const std::string kZeros(4, '\0');

/// SHA-1 by OpenSSL: the oracle for the digests that files store.
std::string Sha1(std::string_view text) {
    // EVP_MAX_MD_SIZE bounds every digest OpenSSL produces, so SHA-1's 20 bytes fit; length
    // receives the real size, 20.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    // Raw binary bytes, not hex, because the digests written and compared are stored in binary.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

/// A fixed GUID, so that stored bytes can be laid out by hand.
TGuid G(std::uint8_t n) {
    // Value-initialised, so every byte not set is zero. G(1) to G(9) then differ only in byte 0,
    // and the set byte 15 keeps each of them apart from the null GUID TGuid{} that the default
    // user carries.
    TGuid guid{};
    guid.Bytes[0] = n;
    guid.Bytes[15] = 0xA5;
    return guid;
}

// --- stored users lists laid out by hand -------------------------------------------------------

Bytes Str(std::string_view text) {
    // A stored string is a little-endian 32-bit length followed by its raw bytes: "bob" becomes 03
    // 00 00 00 then 'b' 'o' 'b'. Only short test strings pass through the narrowing cast.
    return Cat({Le32(static_cast<std::int32_t>(text.size())), Text(text)});
}

Bytes GuidBytes(const TGuid& guid) {
    // All 16 GUID bytes in memory order, as they appear in the stream.
    return Bytes(guid.Bytes, guid.Bytes + 16);
}

// One users-list entry laid out by hand. The defaults describe an enabled database user with no
// memberships, digest, description or account, so each case spells out only what differs.
struct TStored {
    TGuid Guid;
    std::string Name;
    std::string Rights;
    std::uint8_t Kind = ukDatabaseUser;
    std::vector<TGuid> Groups = {};
    std::string Digest = {};
    std::string Description = {};
    std::string Account = {};
    std::uint8_t Enabled = 1;
    Bytes Kept = {};                              // typed values of a newer writer in the user's block
    std::optional<std::int32_t> GroupCount = {};  // the stored count, when it is not Groups' size
};

// Fields go in the order GUID, name, digest, rights, description, kind byte, account, enabled
// byte, membership count, member GUIDs. ReadingWritesBackTheSameBytes checks this byte for byte
// against what WriteTo produces.
Bytes StoredUser(const TStored& u, bool blockEnds) {
    Bytes out = Cat({GuidBytes(u.Guid),
                     Str(u.Name),
                     Str(u.Digest),
                     Str(u.Rights),
                     Str(u.Description),
                     {u.Kind},
                     Str(u.Account),
                     {u.Enabled},
                     Le32(u.GroupCount.value_or(static_cast<std::int32_t>(u.Groups.size())))});
    // The member GUIDs are written even when GroupCount overrides the count, so a damaged count
    // can disagree with the GUIDs that follow it.
    for (const TGuid& group : u.Groups) out = Cat({out, GuidBytes(group)});
    // With blockEnds false the entry has no closing type bytes, which is the layout the older
    // format version in ReadingWritesBackTheSameBytes reads.
    if (blockEnds) out = Cat({out, {0x01}, u.Kept, {0x02}});
    return out;
}

/// A stored users list: count, entries, and the list's typed-block end (type 1, kept, type 2).
Bytes StoredList(const std::vector<TStored>& users, bool blockEnds = true, const Bytes& kept = {}) {
    // The count comes first, then the entries in vector order with no sorting, so cases can store
    // orders that a writer would never produce.
    Bytes out = Le32(static_cast<std::int32_t>(users.size()));
    for (const TStored& u : users) out = Cat({out, StoredUser(u, blockEnds)});
    if (blockEnds) out = Cat({out, {0x01}, kept, {0x02}});
    return out;
}

std::string AsString(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

/// Every stored member of every entry, memberships by GUID.
std::string DumpUsers(const TPwdBaseUsersList& users) {
    std::string out;
    for (TPwdBaseUser* u : users) {
        const SecureString digest = u->GetPasswordDigest();
        // Each entry's stored members go on one line, with the binary digest in hex. Tests take a
        // dump before and after a refused change to prove the list was left untouched.
        out += test::Hex(u->Guid().Bytes, 16) + " [" + u->Name() + "] [" + u->Rights() + "] [" + u->Description() +
               "] " + std::to_string(u->Kind()) + " [" + u->Account() + "] " + std::to_string(u->Enabled()) + " " +
               test::Hex(digest.data(), digest.size()) + " in";
        // Memberships are listed by name in list order, so a change of order also changes the
        // dump.
        for (TPwdBaseUser* other : u->GetMemberships()) out += " " + other->Name();
        out += "\n";
    }
    return out;
}

// Names in list order; the stream-layout tests use it to see the order that writing leaves behind.
std::vector<std::string> Names(const TPwdBaseUsersList& users) {
    std::vector<std::string> out;
    for (TPwdBaseUser* u : users) out.push_back(u->Name());
    return out;
}

std::vector<TPwdBaseUser*> Members(TPwdBaseUser& user) {
    TPwdBaseUsersList& list = user.GetMemberships();
    // Copies the pointers so that EXPECT_EQ compares both the order and the identity of the
    // members.
    return std::vector<TPwdBaseUser*>(list.begin(), list.end());
}

/// Every entry with its memberships by name: "Staff[bob] bob[Staff]".
std::string MembershipsText(const TPwdBaseUsersList& users) {
    std::string out;
    for (TPwdBaseUser* u : users) {
        out += (out.empty() ? "" : " ") + u->Name() + "[";
        // When the last character is still '[', this is the entry's first member, so no comma goes
        // before it. "Staff" with members bob and carl gives "Staff[bob,carl]", and an entry
        // without members gives "Staff[]".
        for (TPwdBaseUser* other : u->GetMemberships()) out += (out.back() == '[' ? "" : ",") + other->Name();
        out += "]";
    }
    return out;
}

// Builds an entry with a name, letters and a kind, plus a fresh GUID unless one is given, and
// hands it to the list. The reference returned points at the entry the list now owns. A refused
// entry throws, for example one whose GUID is already in use.
TPwdBaseUser& AddTo(TPwdBase& base, const std::string& name, const std::string& rights,
                    std::uint8_t kind = ukDatabaseUser, std::optional<TGuid> guid = {}) {
    auto user = std::make_unique<TPwdBaseUser>();
    user->SetName(name);
    user->SetRights(rights);
    user->SetKind(kind);
    // A new random GUID for each call, so that successive additions never clash the way an entry
    // with an unset GUID would.
    user->SetGuid(guid.value_or(NewGuid()));
    return base.Users().AddUser(std::move(user));
}

class UsersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ciphers must be registered before any container in the test is written or read.
        RegisterStandardCiphers();
        // A new database holds a default user, as ResetUsersLeavesTheDefaultUserLoggedOff shows.
        // Clearing it lets each test number its own entries from 0 and start from a list small
        // enough that changes do not yet need A.
        base.Users().Clear();
    }

    TPwdBaseUser& Add(const std::string& name, const std::string& rights, std::uint8_t kind = ukDatabaseUser,
                      std::optional<TGuid> guid = {}) {
        return AddTo(base, name, rights, kind, guid);
    }

    /// The plain bytes of the users list as written.
    std::string Written(TPwdBase& from) {
        TMemoryStream file;
        // Only the users list is written into a fresh container. As a save would, the writer first
        // gets from's block store. PlainPart with false then returns the decrypted main part,
        // which holds exactly the list's bytes.
        test::WriteContainer(file, kFilePassword, kIds, [&](TCryptStream& writer) {
            writer.SetBlockStore(&from.BlockStore());
            from.Users().WriteTo(writer);
        });
        return test::PlainPart(file, kFilePassword, false);
    }

    /// Reads plain as the users list of into, as a load does.
    void Read(TPwdBase& into, const Bytes& plain) {
        // The bytes are wrapped in a container of the same layout that Written produces, then
        // decrypted again, so the reader sees them through a real TCryptStream.
        TMemoryStream file;
        test::WriteContainer(file, kFilePassword, kIds,
                             [&](TCryptStream& writer) { writer.WriteData(plain.data(), plain.size()); });
        test::ReadContainer(file, kFilePassword, [&](TCryptStream& reader) {
            reader.SetBlockStore(&into.BlockStore());
            // The scope marks into as loading while the list reads itself. The root's permission
            // entries are not rebuilt on the way, which is why the test that checks them calls
            // UpdateRootPermissions afterwards.
            TPwdBase::TUpdateScope loading(&into);
            into.Users().ReadFrom(reader);
        });
    }

    /// A database file of from with its users list replaced by stored, as an earlier writer may
    /// have ordered it.
    Bytes FileWithUsers(TPwdBase& from, const Bytes& stored) {
        TMemoryStream saved;
        // The whole database is saved first. The header of kPwdHeaderSize bytes is skipped and
        // both encrypted parts are decrypted, so that only the users list can be swapped out.
        from.WriteToStream(saved);
        const Bytes bytes(saved.Memory(), saved.Memory() + saved.Size());
        TMemoryStream container;
        container.WriteBuffer(bytes.data() + kPwdHeaderSize, bytes.size() - kPwdHeaderSize);
        const std::string clear = test::PlainPart(container, kFilePassword, true);
        std::string main = test::PlainPart(container, kFilePassword, false);
        const std::string users = Written(from);
        // Written(from) yields the same bytes the full save holds for the list, so its position
        // inside the main part marks the span to replace. The EXPECT_NE reports when they cannot
        // be found.
        const std::size_t at = main.find(users);
        EXPECT_NE(at, std::string::npos);
        // The replacement may differ in length from what it replaces; everything after it just
        // moves along.
        main.replace(at, users.size(), AsString(stored));

        TMemoryStream file;
        // The original header goes back unchanged, followed by both parts encrypted again with
        // from's cipher list.
        file.WriteBuffer(bytes.data(), kPwdHeaderSize);
        TCryptStream writer(file, kFilePassword, from.CipherList(), true);
        writer.SetUtf8(true);
        // The clear part is written first and the main part after it. Finish has to run before the
        // memory is copied out, so that the container is complete.
        writer.WriteData(clear.data(), clear.size(), true);
        writer.WriteData(main.data(), main.size());
        writer.Finish();
        return Bytes(file.Memory(), file.Memory() + file.Size());
    }

    /// Opens a database from file under the file password, as an open does.
    static void Load(TPwdBase& into, const Bytes& file) {
        TMemoryStream stream;
        stream.WriteBuffer(file.data(), file.size());
        // The position goes back to the start after the copy. Otherwise LoadFromStream would begin
        // at the end of the data.
        stream.SetPosition(0);
        // The password must be set before loading, because the load decrypts with it.
        into.SetPassword(kFilePassword.View());
        into.LoadFromStream(stream);
    }

    // Keeps the clock fake for the whole life of each test.
    test::ScopedFakeClock clock;
    TPwdBase base;
};

// --- passwords and rights ----------------------------------------------------------------------

TEST_F(UsersTest, CheckPasswordTakesBothDigestForms) {
    struct TCase {
        const char* Name;
        std::string Digest;
        const char* Password;
        bool Expected;
    };
    const std::vector<TCase> cases = {
        {"UTF-8 form", kZeros + Sha1("p\xC3\xA4sswort"), "p\xC3\xA4sswort", true},
        {"UTF-8 form, other password", kZeros + Sha1("p\xC3\xA4sswort"), "passwort", false},
        {"UTF-8 form is case-sensitive", kZeros + Sha1("p\xC3\xA4sswort"), "P\xC3\x84SSWORT", false},
        {"code-page form", Sha1("secret"), "secret", true},
        {"code-page form, non-ASCII", Sha1("s\xC3\xBC\xC3\x9F"), "s\xC3\xBC\xC3\x9F", true},
        {"code-page form, other password", Sha1("secret"), "secret ", false},
        {"code-page digest under the prefix", kZeros + Sha1("secret").substr(0, 16), "secret", false},
        {"short digest", kZeros + Sha1("secret").substr(0, 19), "secret", false},
        {"empty password, empty digest", "", "", true},
        {"empty password, four zero bytes", kZeros, "", true},
        {"password, empty digest", "", "x", false},
        {"password, four zero bytes", kZeros, "x", false},
        {"empty password, a digest", kZeros + Sha1("x"), "", false},
        {"empty password, a code-page digest", Sha1("x"), "", false},
    };
    // Each case uses a fresh user. The digest must come back unchanged from Get, then
    // CheckPassword picks a form by shape. Four zero bytes followed by a 20-byte SHA-1 (24 bytes)
    // match the UTF-8 form, and a bare 20-byte SHA-1 matches the code-page form. A 20-byte value
    // that starts with the zeros, or 23 bytes, matches neither form. An empty password matches
    // only an empty digest or the four zero bytes alone.
    for (const TCase& c : cases) {
        TPwdBaseUser user;
        user.SetPasswordDigest(c.Digest);
        EXPECT_EQ(user.GetPasswordDigest().View(), c.Digest) << c.Name;
        EXPECT_EQ(user.CheckPassword(c.Password), c.Expected) << c.Name;
    }
}

TEST_F(UsersTest, EffectiveRightsMergeTheOwnLettersOfTheGroups) {
    // Effective rights are "-", then the user's own letters, then each group's letters not yet
    // present, in membership order. Alice "I", then Staff "UD" and Auditors "DV", gives "-IUDV"
    // with D only once.
    TPwdBaseUser& staff = Add("Staff", "UD", ukGroup);
    TPwdBaseUser& auditors = Add("Auditors", "DV", ukGroup);
    TPwdBaseUser& alice = Add("Alice", "I");
    EXPECT_EQ(alice.GetEffectiveRights(), "-I");
    alice.GetMemberships().AddUser(staff);
    EXPECT_EQ(alice.GetEffectiveRights(), "-IUD");
    alice.GetMemberships().AddUser(auditors);
    EXPECT_EQ(alice.GetEffectiveRights(), "-IUDV");

    // The cache follows changes of the groups' letters and of the memberships.
    staff.SetRights("S");
    // Changing Staff's letters to "S" shows up at once: "-I", then "S", then Auditors' "DV".
    EXPECT_EQ(alice.GetEffectiveRights(), "-ISDV");
    auditors.SetRights("");  // empty letters stand for A
    EXPECT_EQ(alice.GetEffectiveRights(), "-ISA");
    // Index 1 is Auditors, the second membership, so only Staff's "S" stays beside Alice's own
    // "I".
    alice.GetMemberships().DeleteUser(1);
    EXPECT_EQ(alice.GetEffectiveRights(), "-IS");

    // A group counts its own letters only, never its members'.
    EXPECT_FALSE(staff.HasMemberships());
    EXPECT_TRUE(alice.HasMemberships());
    EXPECT_EQ(staff.GetEffectiveRights(), "-S");
    // Empty own letters render as A, and "-" alone adds no letter.
    EXPECT_EQ(Add("Root", "").GetEffectiveRights(), "-A");
    EXPECT_EQ(Add("Nobody", "-").GetEffectiveRights(), "-");
}

// --- the list, its memberships and the A rule ----------------------------------------------------

TEST_F(UsersTest, MembershipsStaySymmetricAndDeletedUsersLeaveEveryList) {
    TPwdBaseUser& staff = Add("Staff", "UD", ukGroup);
    TPwdBaseUser& admins = Add("Admins", "A", ukGroup);
    TPwdBaseUser& alice = Add("Alice", "I");
    TPwdBaseUser& bob = Add("bob", "I");
    TPwdBaseUser& carol = Add("carol", "V");
    alice.GetMemberships().AddUser(staff);
    alice.GetMemberships().AddUser(admins);
    bob.GetMemberships().AddUser(staff);
    staff.GetMemberships().AddUser(carol);  // from the group's side
    alice.GetMemberships().AddUser(staff);  // already there: not added twice on either side
    // Alice's second AddUser of Staff changed nothing, so her list holds Staff and Admins once
    // each, in the order she joined them.
    EXPECT_EQ(Members(alice), (std::vector<TPwdBaseUser*>{&staff, &admins}));
    // A group's list holds its members in the order they joined, whichever side made the link;
    // carol joined from Staff's side.
    EXPECT_EQ(Members(staff), (std::vector<TPwdBaseUser*>{&alice, &bob, &carol}));
    EXPECT_EQ(Members(carol), (std::vector<TPwdBaseUser*>{&staff}));
    // A membership list knows the entry that owns it and that entry's database, while the
    // database's own list is not a membership list.
    EXPECT_EQ(alice.GetMemberships().Owner(), &alice);
    EXPECT_TRUE(alice.GetMemberships().IsMembershipList());
    EXPECT_EQ(alice.GetMemberships().Base(), &base);
    EXPECT_FALSE(base.Users().IsMembershipList());

    // FindByName matches whole names only, ignoring case. FindByName and FindByGuid return nullptr
    // when nothing matches, and GetUser does the same for an index out of range, unlike
    // DeleteUser, which throws.
    EXPECT_EQ(base.Users().FindByName("ALICE"), &alice);
    EXPECT_EQ(base.Users().FindByName("Alic"), nullptr);
    EXPECT_EQ(base.Users().FindByGuid(bob.Guid()), &bob);
    EXPECT_EQ(base.Users().FindByGuid(NewGuid()), nullptr);
    EXPECT_EQ(base.Users().GetUser(5), nullptr);
    EXPECT_EQ(base.Users().GetUser(-1), nullptr);
    EXPECT_EQ(bob.List(), &base.Users());

    // Leaving a group, from either side.
    bob.GetMemberships().DeleteUser(0);
    // Removing carol from Staff's side also empties carol's own list, as the HasMemberships check
    // shows.
    staff.GetMemberships().DeleteUser(staff.GetMemberships().IndexOf(&carol));
    EXPECT_EQ(Members(staff), (std::vector<TPwdBaseUser*>{&alice}));
    EXPECT_FALSE(bob.HasMemberships());
    EXPECT_FALSE(carol.HasMemberships());
    carol.GetMemberships().AddUser(admins);
    // Clearing carol's list also takes her out of Admins, leaving Alice as its only member.
    carol.GetMemberships().Clear();
    EXPECT_EQ(Members(admins), (std::vector<TPwdBaseUser*>{&alice}));

    // Deleting a group or a user from the database's list takes it out of every membership, so
    // no list keeps a pointer to it (the sanitizer build would see one).
    EXPECT_EQ(alice.GetEffectiveRights(), "-IUDA");
    // Deleting Staff from the database's list also removes it from Alice's memberships, and her
    // effective rights lose UD: "-IUDA" becomes "-IA".
    base.Users().DeleteUser(base.Users().IndexOf(&staff));
    EXPECT_EQ(Members(alice), (std::vector<TPwdBaseUser*>{&admins}));
    EXPECT_EQ(alice.GetEffectiveRights(), "-IA");
    base.Users().DeleteUser(base.Users().IndexOf(&alice));
    EXPECT_TRUE(Members(admins).empty());
    // After the two deletions the list holds Admins, bob and carol. Index 3 is one past the end,
    // and the message carries the index.
    EXPECT_EQ(ErrorText([&] { base.Users().DeleteUser(3); }), "List index out of bounds (3)");

    // The root's entries follow the database's list: one per entry, its own letters allowed.
    const TPwdPermissionsList& root = *base.Permissions();
    // The root holds one entry per user, in list order, allowing each user's own letters and
    // denying nothing.
    ASSERT_EQ(root.Count(), 3);
    for (int i = 0; i < root.Count(); ++i) {
        EXPECT_EQ(root.GetEntry(i).UserGuid, base.Users().GetUser(i)->Guid());
        EXPECT_EQ(root.GetEntry(i).Allowed, base.Users().GetUser(i)->Rights());
        EXPECT_EQ(root.GetEntry(i).Denied, "");
    }
    // A change of letters reaches the root entry at once; carol is at index 2.
    carol.SetRights("VM");
    EXPECT_EQ(root.GetEntry(2).Allowed, "VM");

    // A group that becomes a user (or back) keeps no memberships: their sense would flip.
    bob.GetMemberships().AddUser(admins);
    // Changing Admins to a user clears the link on both sides, so bob also loses the membership.
    admins.SetKind(ukDatabaseUser);
    EXPECT_TRUE(Members(admins).empty());
    EXPECT_FALSE(bob.HasMemberships());

    admins.SetKind(ukGroup);
    bob.GetMemberships().AddUser(admins);
    // Clearing the database's list also empties the root's entries, even while bob is a member of
    // Admins.
    base.Users().Clear();
    EXPECT_EQ(base.Users().Count(), 0);
    EXPECT_EQ(root.Count(), 0);
}

TEST_F(UsersTest, ChangesNeedAOnceTheListHoldsMoreThanOneUser) {
    TPwdBaseUser& solo = Add("solo", "IUD");
    // SetUp left solo as the only entry, so it can act without A.
    base.SetPassword("x");
    base.Logon(solo.Guid());
    ASSERT_EQ(base.Rights(), "-IUD");
    // The only user changes itself and adds a second without A...
    solo.SetName("Solo");
    solo.SetDescription("alone");
    // Adding a second entry is still allowed, because the list held one user when the change was
    // made.
    Add("second", "I");
    EXPECT_EQ(base.UserCount(), 2);
    // ...but from then on every change of the list needs A, memberships included.
    struct TWorld {
        // Each world is built before any Logon, so building it is not judged against solo's
        // rights.
        TWorld() {
            db.Users().Clear();
            solo = &AddTo(db, "solo", "IUD");
            admin = &AddTo(db, "admin", "A");
            staff = &AddTo(db, "Staff", "UD", ukGroup);
            solo->GetMemberships().AddUser(*staff);
            db.SetPassword("x");
        }
        TPwdBase db;
        TPwdBaseUser* solo;
        TPwdBaseUser* admin;
        TPwdBaseUser* staff;
    };
    const std::vector<std::pair<const char*, std::function<void(TWorld&)>>> changes = {
        {"name", [](TWorld& w) { w.solo->SetName("x"); }},
        {"description", [](TWorld& w) { w.solo->SetDescription("x"); }},
        {"rights", [](TWorld& w) { w.solo->SetRights("A"); }},
        {"kind", [](TWorld& w) { w.solo->SetKind(ukGroup); }},
        {"account", [](TWorld& w) { w.solo->SetAccount("x"); }},
        {"enabled", [](TWorld& w) { w.admin->SetEnabled(false); }},
        {"digest", [](TWorld& w) { w.solo->SetPasswordDigest(kZeros); }},
        {"guid", [](TWorld& w) { w.solo->SetGuid(NewGuid()); }},
        {"add a user", [](TWorld& w) { w.db.Users().AddUser(std::make_unique<TPwdBaseUser>()); }},
        {"delete a user", [](TWorld& w) { w.db.Users().DeleteUser(1); }},
        {"clear", [](TWorld& w) { w.db.Users().Clear(); }},
        {"join a group", [](TWorld& w) { w.admin->GetMemberships().AddUser(*w.staff); }},
        {"leave a group", [](TWorld& w) { w.solo->GetMemberships().DeleteUser(0); }},
        {"remove the members", [](TWorld& w) { w.staff->GetMemberships().Clear(); }},
    };
    // Every change gets two fresh worlds. In the first, solo (IUD, no A, one of three entries) is
    // refused, and the list and the root item must be unchanged. In the second, admin holds A and
    // the same change must go through; "(no exception)" is ErrorText's result when nothing throws.
    for (const auto& [name, change] : changes) {
        TWorld refused;
        refused.db.Logon(refused.solo->Guid());
        const std::string users = DumpUsers(refused.db.Users());
        // Dumping the root item as well catches a refused change that still reached the root's
        // permission entries.
        const std::string tree = test::DumpItem(refused.db, 0);
        EXPECT_EQ(ErrorText([&] { change(refused); }), kAccessDenied) << name;
        EXPECT_EQ(DumpUsers(refused.db.Users()), users) << name;
        EXPECT_EQ(test::DumpItem(refused.db, 0), tree) << name;

        TWorld allowed;
        allowed.db.Logon(allowed.admin->Guid());
        EXPECT_EQ(ErrorText([&] { change(allowed); }), "(no exception)") << name;
    }
}

// --- log-on ------------------------------------------------------------------------------------

TEST_F(UsersTest, LogonTakesTheUserWithItsGroups) {
    TPwdBaseUser& first = Add("Admin", "");
    TPwdBaseUser& staff = Add("Staff", "UD", ukGroup);
    TPwdBaseUser& auditors = Add("Auditors", "V", ukGroup);
    TPwdBaseUser& alice = Add("alice", "I");
    TPwdBaseUser& bob = Add("bob", "IUD");
    alice.GetMemberships().AddUser(staff);
    alice.GetMemberships().AddUser(auditors);
    bob.SetEnabled(false);
    first.SetEnabled(false);
    base.SetPassword("x");

    // A log-on takes the user with its groups. The rights merge Alice's "I", Staff's "UD" and
    // Auditors' "V", and Identities lists the user's GUID first, then the groups in membership
    // order.
    base.Logon(alice.Guid());
    EXPECT_EQ(base.LogonName(), "alice");
    EXPECT_EQ(base.Rights(), "-IUDV");
    EXPECT_EQ(base.Identities(), (std::vector<TGuid>{alice.Guid(), staff.Guid(), auditors.Guid()}));
    EXPECT_EQ(base.GetCurrentUserGuid(), alice.Guid());
    EXPECT_FALSE(base.FirstUserLoggedOn());

    // A disabled user is refused and the log-on stays as it was; the first user never is.
    EXPECT_EQ(ErrorText([&] { base.Logon(bob.Guid()); }), "User 'bob' is disabled.");
    EXPECT_EQ(base.LogonName(), "alice");
    // Admin is the first entry and disabled, yet it logs on; its empty letters give "-A".
    base.Logon(first.Guid());
    EXPECT_EQ(base.LogonName(), "Admin");
    EXPECT_EQ(base.Rights(), "-A");
    EXPECT_EQ(base.Identities(), (std::vector<TGuid>{first.Guid()}));
    EXPECT_TRUE(base.FirstUserLoggedOn());

    // A change of user drops the undo snapshots; the same user, or a reload, keeps them.
    TPwdItem* folder = base.GetItems().AddItem(itFolder, false);
    folder->Post();
    folder->Edit();
    folder->Post();
    const int snapshots = base.UndoList().Count();
    ASSERT_GT(snapshots, 0);
    // Logging the same user on again leaves the snapshots.
    base.Logon(first.Guid());
    EXPECT_EQ(base.UndoList().Count(), snapshots);
    // With KeepUserOnReload set, the switch to alice and the ResetLogon both leave the snapshots.
    // Once the flag is cleared, the next Logon of alice drops them.
    base.KeepUserOnReload = true;
    base.Logon(alice.Guid());
    base.ResetLogon();
    EXPECT_EQ(base.UndoList().Count(), snapshots);
    base.KeepUserOnReload = false;
    base.Logon(alice.Guid());
    EXPECT_EQ(base.UndoList().Count(), 0);

    // A GUID that no user carries closes the database.
    base.SetUserPassword("pw");
    EXPECT_EQ(base.GetUserPassword().View(), "pw");
    // Besides closing the database, an unknown GUID clears the name, the rights and the user
    // password, and leaves a single null GUID in Identities.
    base.Logon(NewGuid());
    EXPECT_FALSE(base.IsOpen());
    EXPECT_EQ(base.LogonName(), "");
    EXPECT_EQ(base.Rights(), "");
    EXPECT_EQ(base.Identities(), (std::vector<TGuid>{TGuid{}}));
    EXPECT_TRUE(base.FirstUserLoggedOn());
    EXPECT_TRUE(base.GetUserPassword().empty());
}

TEST_F(UsersTest, ResetUsersLeavesTheDefaultUserLoggedOff) {
    // The state both a new database and ResetUsers must leave: one enabled entry named Default
    // with empty letters, the null GUID and no digest. The root holds one matching entry, and no
    // name is logged on.
    auto expectDefault = [](TPwdBase& db) {
        ASSERT_EQ(db.UserCount(), 1);
        const TPwdBaseUser& user = *db.Users().GetUser(0);
        EXPECT_EQ(user.Name(), "Default");
        EXPECT_EQ(user.Description(), "Default user rights");
        EXPECT_EQ(user.Rights(), "");
        EXPECT_TRUE(IsNullGuid(user.Guid()));
        EXPECT_EQ(user.Kind(), ukDatabaseUser);
        EXPECT_TRUE(user.Enabled());
        EXPECT_TRUE(user.GetPasswordDigest().empty());
        ASSERT_EQ(db.Permissions()->Count(), 1);
        EXPECT_TRUE(IsNullGuid(db.Permissions()->GetEntry(0).UserGuid));
        EXPECT_EQ(db.Permissions()->GetEntry(0).Allowed, "");
        EXPECT_EQ(db.LogonName(), "");
        EXPECT_EQ(db.Rights(), "");
        EXPECT_EQ(db.Identities(), (std::vector<TGuid>{TGuid{}}));
        EXPECT_TRUE(db.FirstUserLoggedOn());
    };
    TPwdBase fresh;
    expectDefault(fresh);

    TPwdBaseUser& alice = Add("alice", "I");
    Add("bob", "I");
    base.SetPassword("x");
    base.Logon(alice.Guid());
    base.SetUserPassword("pw");
    // ResetUsers drops alice, bob, the log-on and the user password, and puts back the default
    // entry.
    base.ResetUsers();
    expectDefault(base);
    EXPECT_TRUE(base.GetUserPassword().empty());
    // The empty letters of the default entry count as A, so every right letter is held.
    EXPECT_TRUE(base.HasRights("AIUDVMLS"));
}

// --- stream layout -----------------------------------------------------------------------------

TEST_F(UsersTest, WritingPutsTheNullGuidUserFirstThenGroupsThenNames) {
    TPwdBaseUser& bob = Add("bob", "I", ukDatabaseUser, G(1));
    TPwdBaseUser& alice = Add("Alice", "IU", ukDatabaseUser, G(2));
    TPwdBaseUser& staff = Add("Staff", "UD", ukGroup, G(3));
    // zed carries the null GUID, the GUID the default user has.
    TPwdBaseUser& zed = Add("zed", "", ukDatabaseUser, TGuid{});
    Add("carl", "V", 7, G(5));
    Add("Admins", "A", ukGroup, G(6));
    bob.GetMemberships().AddUser(staff);
    alice.SetPasswordDigest(kZeros + Sha1("pw"));
    alice.SetDescription("the first");
    alice.SetAccount("ALICE");

    // The expected order is the null-GUID user first, then the groups by name (Admins, Staff),
    // then the other entries by name (Alice, bob, carl). Entries were added in a different order,
    // so the writer sorts.
    std::vector<TStored> expected = {
        {TGuid{}, "zed", ""},
        {G(6), "Admins", "A", ukGroup},
        {G(3), "Staff", "UD", ukGroup},
        {G(2), "Alice", "IU", ukDatabaseUser, {}, kZeros + Sha1("pw"), "the first", "ALICE"},
        {G(1), "bob", "I", ukDatabaseUser, {G(3)}},
        {G(5), "carl", "V", 7},
    };
    EXPECT_EQ(Written(base), AsString(StoredList(expected)));
    // Writing also reorders the list in memory, as the names after the write show.
    EXPECT_EQ(Names(base.Users()), (std::vector<std::string>{"zed", "Admins", "Staff", "Alice", "bob", "carl"}));

    // The null-GUID user leads even in a group: a load logs the first user on. Its membership
    // names a group stored after it, so a reader drops it; all else reads back.
    zed.GetMemberships().AddUser(staff);
    const std::string plain = Written(base);
    const std::string withoutZedsGroup = AsString(StoredList(expected));
    // The earlier expectation is kept in withoutZedsGroup before zed's entry gains Staff's GUID.
    expected[0].Groups = {G(3)};
    EXPECT_EQ(plain, AsString(StoredList(expected)));
    TPwdBase copy;
    Read(copy, Bytes(plain.begin(), plain.end()));
    EXPECT_EQ(Names(copy.Users()), Names(base.Users()));
    // In the copy, zed's membership is gone because Staff is read after it. Staff, at index 2, has
    // bob, at index 4, as its only member.
    EXPECT_EQ(Members(*copy.Users().GetUser(2)), (std::vector<TPwdBaseUser*>{copy.Users().GetUser(4)}));
    // The copy writes the bytes without zed's membership, so the dropped link does not come back.
    EXPECT_EQ(Written(copy), withoutZedsGroup);
}

TEST_F(UsersTest, ReadingWritesBackTheSameBytes) {
    // Every kind, a kind of a newer program, both digest forms, a disabled user, an account,
    // memberships, and typed values of a newer writer in a user's block and in the list's.
    const Bytes kept = {0x08, 0x03, 0x00, 0x00, 0x00, 'n', 'e', 'w'};
    const Bytes stored = StoredList(
        {
            {TGuid{}, "Default", "", ukDatabaseUser, {}, "", "Default user rights"},
            {G(1), "Auditors", "V", ukGroup, {}, "", "read only"},
            {G(2), "Staff", "UD", ukGroup, {}, "", "", "", 1, kept},
            {G(3), "Andr\xC3\xA9", "I", ukDatabaseUser, {G(2), G(1)}, kZeros + Sha1("pw"), "umlaut"},
            {G(4), "bob", "IUDVM", ukSystemAccount, {}, Sha1("old"), "", "DOMAIN\\bob", 0},
            {G(5), "carl", "F", ukExternalAccount, {G(1)}, "", "", "carl@example.org"},
            {G(6), "dora", "S", 9, {G(2)}},
        },
        true, Cat({kept, kept}));
    Read(base, stored);
    // Every byte must survive a read and a write: the order, every kind, both digest forms, the
    // disabled flag, the account, the memberships and the kept bytes.
    EXPECT_EQ(Written(base), AsString(stored));

    TPwdBaseUsersList& users = base.Users();
    ASSERT_EQ(users.Count(), 7);
    TPwdBaseUser& andre = *users.GetUser(3);
    EXPECT_EQ(andre.Name(), "Andr\xC3\xA9");
    EXPECT_TRUE(andre.CheckPassword("pw"));
    EXPECT_TRUE(users.GetUser(4)->CheckPassword("old"));
    EXPECT_FALSE(users.GetUser(4)->Enabled());
    EXPECT_EQ(users.GetUser(4)->Account(), "DOMAIN\\bob");
    // Andre's memberships keep their stored order, Staff then Auditors, and Auditors lists its
    // members andre and carl in list order.
    EXPECT_EQ(Members(andre), (std::vector<TPwdBaseUser*>{users.GetUser(2), users.GetUser(1)}));
    EXPECT_EQ(Members(*users.GetUser(1)), (std::vector<TPwdBaseUser*>{&andre, users.GetUser(5)}));
    // Andre's own "I", Staff's "UD" and Auditors' "V".
    EXPECT_EQ(andre.GetEffectiveRights(), "-IUDV");
    // A kind of a newer program is kept as read, and treated as a user.
    EXPECT_EQ(users.GetUser(6)->Kind(), 9);
    EXPECT_FALSE(users.GetUser(6)->IsGroup());
    EXPECT_TRUE(users.GetUser(6)->HasMemberships());
    // dora's own "S" plus Staff's "UD".
    EXPECT_EQ(users.GetUser(6)->GetEffectiveRights(), "-SUD");

    // The root's entries are rebuilt once the load is over.
    base.UpdateRootPermissions();
    // Once rebuilt, the root holds one entry per user; entry 3 is Andre's, with his own letter
    // "I".
    ASSERT_EQ(base.Permissions()->Count(), 7);
    EXPECT_EQ(base.Permissions()->GetEntry(3).UserGuid, G(3));
    EXPECT_EQ(base.Permissions()->GetEntry(3).Allowed, "I");

    // Files before format version 40001 have no typed-block ends.
    TPwdBase older;
    // The format version is set before Read, so the reader expects entries without typed-block
    // ends.
    older.SetFormatVersion(33737);
    Read(older,
         StoredList({{TGuid{}, "Default", ""}, {G(2), "Staff", "UD", ukGroup}, {G(3), "eve", "I", 0, {G(2)}}}, false));
    EXPECT_EQ(Names(older.Users()), (std::vector<std::string>{"Default", "Staff", "eve"}));
    // eve's "I" plus Staff's "UD" after reading the older layout.
    EXPECT_EQ(older.Users().GetUser(2)->GetEffectiveRights(), "-IUD");
}

TEST_F(UsersTest, ReadingWithoutAnAdministratorMakesTheFirstEntryOne) {
    struct TCase {
        const char* Name;
        std::vector<TStored> Users;
        std::vector<std::string> Rights;
    };
    // When no entry holds A, whether as a letter or as empty letters, the entry a load logs on
    // gets empty letters. That is the null-GUID entry if there is one, otherwise the first entry,
    // even a group. So bob "IUD" becomes "", a leading Staff becomes "", and a null-GUID bob
    // stored after Staff becomes "".
    const std::vector<TCase> cases = {
        {"nobody holds A", {{G(1), "bob", "IUD"}, {G(2), "Alice", "V"}}, {"", "V"}},
        {"A among the letters", {{G(1), "bob", "IUD"}, {G(2), "Alice", "IA"}}, {"IUD", "IA"}},
        {"empty letters", {{G(1), "bob", "IUD"}, {G(2), "Alice", ""}}, {"IUD", ""}},
        {"a group comes first", {{G(1), "Staff", "UD", ukGroup}, {G(2), "bob", "I"}}, {"", "I"}},
        {"a group holds A", {{G(1), "Admins", "A", ukGroup}, {G(2), "bob", "I"}}, {"A", "I"}},
        // As an earlier writer stored a null-GUID user that belongs to groups: it is still the
        // user a load logs on.
        {"the null-GUID user behind a group", {{G(1), "Staff", "UD", ukGroup}, {TGuid{}, "bob", "I"}}, {"UD", ""}},
    };
    for (const TCase& c : cases) {
        TPwdBase db;
        Read(db, StoredList(c.Users));
        std::vector<std::string> rights;
        for (TPwdBaseUser* u : db.Users()) rights.push_back(u->Rights());
        EXPECT_EQ(rights, c.Rights) << c.Name;
    }
    TPwdBase db;
    // An empty list stays empty; reading does not make a default entry.
    Read(db, StoredList({}));
    EXPECT_EQ(db.UserCount(), 0);
}

TEST_F(UsersTest, DamagedListsAreRefused) {
    const TStored staff{G(1), "Staff", "UD", ukGroup};
    const TStored alice{G(2), "alice", "I"};
    struct TCase {
        const char* Name;
        Bytes Plain;
        const char* Error;
    };
    // Negative counts report damage. Counts larger than the data run out of stream and give the
    // read error. A membership that names a user, or an entry of kind 4, is damage, while one
    // naming an unknown GUID is dropped, as the next test shows.
    const std::vector<TCase> cases = {
        {"negative count", Le32(-1), kDamaged},
        {"count beyond the data", Cat({Le32(1000000), StoredUser(alice, true)}), kReadError},
        {"truncated entry", Cat({Le32(1), Bytes(20, 0)}), kReadError},
        {"negative membership count", StoredList({staff, {G(3), "bob", "I", 0, {}, "", "", "", 1, {}, -1}}), kDamaged},
        {"membership count beyond the data",
         StoredList({staff, {G(3), "bob", "I", 0, {G(1)}, "", "", "", 1, {}, 1000000}}), kReadError},
        {"membership in a user", StoredList({staff, alice, {G(3), "bob", "I", 0, {G(1), G(2)}}}), kDamaged},
        {"membership in a newer kind", StoredList({{G(4), "x", "I", 4}, {G(3), "bob", "I", 0, {G(4)}}}), kDamaged},
    };
    for (const TCase& c : cases) {
        TPwdBase db;
        EXPECT_EQ(ErrorText([&] { Read(db, c.Plain); }), c.Error) << c.Name;
        // What was read before the damage is a consistent list (the sanitizer build checks that
        // nothing points at a freed entry when it goes).
        for (TPwdBaseUser* u : db.Users()) {
            // Every membership left after the failed read points at an entry that is still in the
            // list.
            for (TPwdBaseUser* other : u->GetMemberships()) EXPECT_EQ(db.Users().FindByGuid(other->Guid()), other);
        }
    }
}

TEST_F(UsersTest, ReadingDropsMembershipsItCannotResolveAndKeepsSharedGuids) {
    const TStored staff{G(1), "Staff", "UD", ukGroup};
    struct TCase {
        const char* Name;
        std::vector<TStored> Users;
        const char* Memberships;
    };
    // Reading resolves a membership only against an entry read before it, and never to the entry
    // itself. Unknown GUIDs, groups stored later and the entry's own GUID are dropped, and a
    // repeated GUID is kept once. With two entries sharing a GUID the first wins, and both entries
    // stay. A group's stored memberships are dropped as well.
    const std::vector<TCase> cases = {
        {"missing group", {staff, {G(3), "bob", "I", 0, {G(9), G(1)}}}, "Staff[bob] bob[Staff]"},
        {"group after its member", {{G(3), "bob", "I", 0, {G(1)}}, staff}, "bob[] Staff[]"},
        {"own GUID", {staff, {G(3), "bob", "I", 0, {G(3)}}}, "Staff[] bob[]"},
        {"null-GUID user before its group",
         {{TGuid{}, "Default", "", 0, {G(1)}}, staff, {G(3), "bob", "I", 0, {G(1)}}},
         "Default[] Staff[bob] bob[Staff]"},
        {"repeated membership", {staff, {G(3), "bob", "I", 0, {G(1), G(1)}}}, "Staff[bob] bob[Staff]"},
        {"two entries, one GUID: the first is found",
         {staff, {G(1), "bob", "I"}, {G(3), "carl", "I", 0, {G(1)}}},
         "Staff[carl] bob[] carl[Staff]"},
        {"two null GUIDs", {{TGuid{}, "Default", ""}, {TGuid{}, "bob", "I"}}, "Default[] bob[]"},
        // A group's list holds its members: what a group names itself is not kept.
        {"a group's own memberships",
         {staff, {G(2), "alice", "I"}, {G(5), "Admins", "A", ukGroup, {G(1), G(2), G(9)}}, {G(3), "bob", "I", 0, {G(1)}}},
         "Staff[bob] alice[] Admins[] bob[Staff]"},
    };
    for (const TCase& c : cases) {
        TPwdBase db;
        Read(db, StoredList(c.Users));
        EXPECT_EQ(MembershipsText(db.Users()), c.Memberships) << c.Name;
        // What was read is written as a list that reads back the same.
        const std::string once = Written(db);
        TPwdBase again;
        Read(again, Bytes(once.begin(), once.end()));
        EXPECT_EQ(Written(again), once) << c.Name;
    }
}

TEST_F(UsersTest, EntriesAFileCouldNotHoldAreRefusedWhenMade) {
    struct TWorld {
        TWorld() {
            db.Users().Clear();
            first = &AddTo(db, "Default", "", ukDatabaseUser, TGuid{});
            staff = &AddTo(db, "Staff", "UD", ukGroup);
            admins = &AddTo(db, "Admins", "A", ukGroup);
            alice = &AddTo(db, "alice", "I");
            robot = &AddTo(db, "robot", "V", 7);  // a kind of a newer program counts as a user
            alice->GetMemberships().AddUser(*staff);
        }
        TPwdBase db;
        TPwdBaseUser* first;
        TPwdBaseUser* staff;
        TPwdBaseUser* admins;
        TPwdBaseUser* alice;
        TPwdBaseUser* robot;
    };
    // Without SetGuid the new entry keeps the GUID it is made with. The first case shows that this
    // clashes with Default's null GUID.
    auto add = [](TWorld& w, std::optional<TGuid> guid) {
        auto user = std::make_unique<TPwdBaseUser>();
        user->SetName("new");
        if (guid) user->SetGuid(*guid);
        w.db.Users().AddUser(std::move(user));
    };
    const std::string inUse = "' already has this GUID; each needs its own.";
    const std::string notOfGroup = ": only users are members, and only of groups.";
    // Each change must throw a message naming the entry whose GUID clashes, or the two entries of
    // a membership. Only users may join, and only groups may be joined, whichever side adds the
    // link.
    const std::vector<std::tuple<const char*, std::function<void(TWorld&)>, std::string>> changes = {
        {"a second user without a GUID", [&](TWorld& w) { add(w, {}); }, "The user or group 'Default" + inUse},
        {"a new user with a GUID in use", [&](TWorld& w) { add(w, w.alice->Guid()); }, "The user or group 'alice" + inUse},
        {"the null GUID set later", [](TWorld& w) { w.alice->SetGuid(TGuid{}); }, "The user or group 'Default" + inUse},
        {"a group's GUID set later", [](TWorld& w) { w.robot->SetGuid(w.staff->Guid()); },
         "The user or group 'Staff" + inUse},
        {"a user in a user", [](TWorld& w) { w.alice->GetMemberships().AddUser(*w.robot); },
         "'alice' cannot be a member of 'robot'" + notOfGroup},
        {"a user in a user, from the other side", [](TWorld& w) { w.robot->GetMemberships().AddUser(*w.alice); },
         "'robot' cannot be a member of 'alice'" + notOfGroup},
        {"a user in itself", [](TWorld& w) { w.alice->GetMemberships().AddUser(*w.alice); },
         "'alice' cannot be a member of 'alice'" + notOfGroup},
        {"a group in a group", [](TWorld& w) { w.staff->GetMemberships().AddUser(*w.admins); },
         "'Admins' cannot be a member of 'Staff'" + notOfGroup},
    };
    for (const auto& [name, change, error] : changes) {
        TWorld w;
        const std::string users = DumpUsers(w.db.Users());
        EXPECT_EQ(ErrorText([&] { change(w); }), error) << name;
        // After a refusal the list, GUIDs and memberships included, must be exactly as before.
        EXPECT_EQ(DumpUsers(w.db.Users()), users) << name;
    }
}

TEST_F(UsersTest, ReopeningLogsOnTheNullGuidUserAlsoWhenItBelongsToGroups) {
    TPwdBase db;  // made with the default user: all rights, the null GUID
    TPwdBaseUser& staff = AddTo(db, "Staff", "UD", ukGroup, G(1));
    AddTo(db, "alice", "IV", ukDatabaseUser, G(2)).GetMemberships().AddUser(staff);
    // Entry 0 is the default user. Writing puts it before Staff, so reopening drops this
    // membership.
    db.Users().GetUser(0)->GetMemberships().AddUser(staff);
    db.SetPassword(kFilePassword.View());
    TMemoryStream saved;
    db.WriteToStream(saved);

    TPwdBase reopened;
    Load(reopened, Bytes(saved.Memory(), saved.Memory() + saved.Size()));
    EXPECT_EQ(MembershipsText(reopened.Users()), "Default[] Staff[alice] alice[Staff]");
    EXPECT_EQ(reopened.LogonName(), "Default");
    // With its membership gone, Default keeps only its own empty letters, so the rights are "-A".
    EXPECT_EQ(reopened.Rights(), "-A");
    EXPECT_TRUE(reopened.FirstUserLoggedOn());

    // A file that stored the null-GUID user behind its group: that user is still the one logged
    // on, as the first user, which a disabled flag does not bar.
    TPwdBase older;
    // The users list is replaced by one with Staff first and Default disabled and in Staff, as an
    // earlier writer might have stored it.
    Load(older, FileWithUsers(db, StoredList({
                                      {G(1), "Staff", "UD", ukGroup},
                                      {TGuid{}, "Default", "", ukDatabaseUser, {G(1)}, "", "", "", 0},
                                      {G(2), "alice", "IV", ukDatabaseUser, {G(1)}},
                                  })));
    // Staff is read before Default here, so Default's membership resolves and Staff lists both
    // members.
    EXPECT_EQ(MembershipsText(older.Users()), "Staff[Default,alice] Default[Staff] alice[Staff]");
    EXPECT_EQ(older.LogonName(), "Default");
    // Default's empty letters give A, and Staff adds UD; Identities then holds the null GUID
    // followed by Staff's.
    EXPECT_EQ(older.Rights(), "-AUD");
    EXPECT_EQ(older.Identities(), (std::vector<TGuid>{TGuid{}, G(1)}));
    EXPECT_TRUE(older.FirstUserLoggedOn());
}

}  // namespace
}  // namespace qv
