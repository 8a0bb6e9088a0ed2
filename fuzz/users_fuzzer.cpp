// The reader of a database's users and groups from arbitrary plain bytes behind the identity
// cipher. An accepted list must keep memberships symmetric and within the list, and once written
// and read back (which sorts it and drops memberships its reader cannot resolve) must write back
// the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzTree.h"

namespace {

using namespace qv;

void CheckMemberships(TPwdBaseUsersList& users) {
    for (int i = 0; i < users.Count(); ++i) {
        TPwdBaseUser* user = users.GetUser(i);
        (void)user->GetEffectiveRights();
        if (!user->HasMemberships() && user->Kind() != 3) continue;
        TPwdBaseUsersList& memberships = user->GetMemberships();
        for (int j = 0; j < memberships.Count(); ++j) {
            TPwdBaseUser* other = memberships.GetUser(j);
            // Entries may share a GUID: the member itself must be in the list.
            if (users.IndexOf(other) < 0) __builtin_trap();
            TPwdBaseUsersList& back = other->GetMemberships();
            bool found = false;
            for (int k = 0; k < back.Count(); ++k) found = found || back.GetUser(k) == user;
            if (!found) __builtin_trap();
        }
    }
}

std::string Written(TPwdBase& base) {
    TMemoryStream file;
    test::WriteContainer(file, fuzz::kTreePassword, fuzz::IdentityIds(),
                         [&](TCryptStream& writer) { base.Users().WriteTo(writer); });
    return test::PlainPart(file, fuzz::kTreePassword, false);
}

void ReadUsers(TPwdBase& base, TMemoryStream& file) {
    test::ReadContainer(file, fuzz::kTreePassword, [&](TCryptStream& reader) {
        reader.SetBlockStore(&base.BlockStore());
        TPwdBase::TUpdateScope loading(&base);
        base.Users().ReadFrom(reader);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TTreeInput input;
    TMemoryStream file;
    if (!fuzz::LoadInput(data, size, input, file)) return 0;

    TPwdBase first;
    fuzz::PrepareBase(first, input.Flags);
    try {
        ReadUsers(first, file);
    } catch (const Exception&) {
        return 0;
    }
    CheckMemberships(first.Users());

    // Written lists always carry their typed-block ends: a file being saved is raised to the
    // current format version.
    const auto writeAndRead = [&](TPwdBase& from, TPwdBase& to) {
        TMemoryStream written;
        test::WriteContainer(written, fuzz::kTreePassword, fuzz::IdentityIds(),
                             [&](TCryptStream& writer) { from.Users().WriteTo(writer); });
        fuzz::PrepareBase(to, input.Flags & ~2);
        ReadUsers(to, written);
        CheckMemberships(to.Users());
    };
    TPwdBase second;
    writeAndRead(first, second);
    const std::string once = Written(second);
    TPwdBase third;
    writeAndRead(second, third);
    if (Written(third) != once) __builtin_trap();
    return 0;
}
