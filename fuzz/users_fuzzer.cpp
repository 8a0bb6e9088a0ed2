// The reader of a database's users and groups from arbitrary plain bytes behind the identity
// cipher. An accepted list must keep memberships symmetric and within the list, and after one
// write (which sorts it) must write back the same bytes.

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
            if (users.FindByGuid(other->Guid()) != other) __builtin_trap();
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
    const std::string once = Written(first);

    TMemoryStream again;
    test::WriteContainer(again, fuzz::kTreePassword, fuzz::IdentityIds(),
                         [&](TCryptStream& writer) { first.Users().WriteTo(writer); });
    // Written lists always carry their typed-block ends: a file being saved is raised to the
    // current format version.
    TPwdBase second;
    fuzz::PrepareBase(second, input.Flags & ~2);
    ReadUsers(second, again);
    CheckMemberships(second.Users());
    if (Written(second) != once) __builtin_trap();
    return 0;
}
