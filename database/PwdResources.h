/*
 * Keeps the database unit's message texts as one list, QV_PWDBASE_STRINGS, which applies a macro
 * X, given by the caller, to each identifier and text pair. This header expands the list with
 * QV_PWDBASE_CONSTANT into char array constants in qv::res::pwdbase. PwdResources.cpp expands the
 * same list with QV_RES_STRING_DEF into the table it registers. Texts that hold %s or %d are
 * patterns for Format, whose arguments must follow the placeholders in order; sNewCopyKept, for
 * one, takes three strings. To add a text, add one X line ending in a backslash; only the last
 * entry has none.
 */
#pragma once

// Message texts of the database unit, shown to the user as they stand. The one list below gives
// both the constants the code uses and the table that RegisterPwdBaseStrings registers, so a
// text can be neither missing from the listing of resource strings nor listed twice.

#define QV_PWDBASE_STRINGS(X)                                                                      \
    X(sPwdAccessDenied, "Access denied.")                                                          \
    X(sInvalidFieldValue, "Invalid field value.")                                                  \
    X(sEncryptionAlgorithmNotFound, "Encryption algorithm not found.")                             \
    X(sNoEncryptionAlgorithms, "No encryption algorithms in source stream.")                       \
    X(sEmptyCipherList, "No encryption algorithms to write with.")                                 \
    X(sErr_InvalidPassword, "The password is incorrect.")                                          \
    X(sDirectBufferInBlock, "Direct buffer operation while in block.")                             \
    X(sInvalidDataType, "Invalid data type.")                                                      \
    X(sUnexpectedType, "Unexpected type %d. Expected: %d.")                                        \
    X(sUnexpectedBeginBlock, "Unexpected begin block.")                                            \
    X(sSeekOffsetMustBe0, "Seek offset must be 0.")                                                \
    X(sDataDamaged, "The data is damaged.")                                                        \
    X(sNoFreeTempFileName, "No free temporary file name in \"%s\".")                               \
    X(sTooManyCiphers, "Too many encryption algorithms.")                                          \
    X(sDataTooLarge, "The data is too large to be stored.")                                        \
                                                                                                   \
    /* Items, folders and search */                                                                \
    X(sNotInEditMode, "Not in edit mode.")                                                         \
    X(sDuplicateFolderName, "Duplicate folder name '%s'.")                                         \
    X(sListIndexOutOfBounds, "List index out of bounds (%d)")                                      \
    X(sUnknownItemType, "Unknown item type.")                                                      \
    X(sEmptySearchText, "Empty search text.")                                                      \
    X(sMoveIntoOwnSubtree, "A folder cannot be moved into itself or into one of its subfolders.")  \
    X(sMoveTargetNotFolder, "Items can only be moved into a folder of the same database.")         \
    X(sFoldersTooDeep, "Folders are nested too deeply.")                                           \
                                                                                                   \
    /* Field layouts */                                                                            \
    X(sInvalidFieldType, "Invalid field type: %d")                                                 \
    X(sInvalidFieldSubType, "Invalid field subtype: %d")                                           \
    X(sFieldCanNotBeModified, "Field \"%s\" can not be modified.")                                 \
    X(sPersistentFieldNotDeleted, "Persistent field \"%s\" (%d) can not be deleted.")              \
    X(sFolderNotEmpty, "Folder is not empty.")                                                     \
    X(sAddChangeActEmptyUid, "AddChangeAct: Field UID is empty.")                                  \
    X(sAssignEmptyUid, "Assign: Field UID is empty.")                                              \
    X(sErrorConvertingDate, "Error converting date to string: ")                                   \
    X(sDescrCreated, "Creation date of a record")                                                  \
    X(sDescrModified, "Last modification date of a record")                                        \
    X(sDescrExpire, "Expiration date of a record")                                                 \
    X(sDescrModifiedBy, "User who made last modification of a record")                             \
    X(fcatGeneral, "General")                                                                      \
    X(fcatAdvanced, "Advanced")                                                                    \
    X(fnCaption, "Title")                                                                          \
    X(fnUser, "User name")                                                                         \
    X(fnAccount, "Account")                                                                        \
    X(fnUrl, "URL")                                                                                \
    X(fnPassword, "Password")                                                                      \
    X(fnModifyDate, "Modified")                                                                    \
    X(fnCreationDate, "Created")                                                                   \
    X(fnExpDate, "Expire on")                                                                      \
    X(fnDescription, "Description")                                                                \
    X(fnModifiedBy, "Modified by")                                                                 \
                                                                                                   \
    /* Database */                                                                                 \
    X(sDefUser, "Default")                                                                         \
    X(sDefUserDescription, "Default user rights")                                                  \
    X(sUserDisabled, "User '%s' is disabled.")                                                     \
                                                                                                   \
    /* Database file */                                                                            \
    X(sErr_InvalidSignature, "Invalid database signature.\r%s")                                    \
    X(sErr_UnsupportedVersion, "Unsupported database version: %d.%d")                              \
    X(sDbNotLocked, "Database is not locked.")                                                     \
    X(sCantLockDb, "Cannot lock database '%s' for exclusive access.")                              \
    X(sFileArchiveError, "Error while reading the file archive part of the database '%s'.")        \
    X(sEmptyPassword, "Empty password.")                                                           \
    X(sNewCopyKept, "Cannot replace the database file \"%s\"; its new copy is kept in \"%s\". %s") \
    X(sFolderNotWritable, "Cannot create a new file in folder \"%s\". %s")                         \
                                                                                                   \
    X(sLogonUserMissing, "The logged-on user no longer exists in the database.")                   \
                                                                                                   \
    /* Attachments */                                                                              \
    X(sIncorrectAttachmentSize, "Incorrect attachment size.")                                      \
    X(sStoredSizeIsZero, "StoredSize is 0.")                                                       \
    X(sSavingDb, "Saving %s...")                                                                   \
    X(sAttachmentsUnreadable,                                                                      \
      "The attachments of the database '%s' could not be read when it was opened; "                \
      "it cannot be saved with them.")                                                             \
    X(sAttachmentDamaged, "The attachment \"%s\" of the database '%s' is damaged.")                \
    X(sAttachmentTooLarge, "The attachment archive is too large to be stored.")                    \
    X(sAttachmentNotWritable, "The attachment \"%s\" cannot be written anew.")                     \
                                                                                                   \
    /* Merging */                                                                                  \
    X(sSyncInserted, "Items inserted: %d")                                                         \
    X(sSyncUpdated, "Items updated: %d")                                                           \
    X(sSyncDeleted, "Items deleted: %d")                                                           \
    X(sSyncAccessDenied, "Access denied: %d")                                                      \
    X(sSyncRebuilt, "Folders rebuilt from the change log without their access rights: %d")         \
                                                                                                   \
    /* Users and groups */                                                                         \
    X(sUserGuidInUse, "The user or group '%s' already has this GUID; each needs its own.")         \
    X(sMemberNotOfGroup, "'%s' cannot be a member of '%s': only users are members, and only of groups.")

namespace qv::res::pwdbase {

// Turns each pair into a constexpr char array named by its identifier; sPwdAccessDenied, for
// example, becomes the res::pwdbase::sPwdAccessDenied that RaiseAccessDenied throws with. A
// constexpr variable at namespace scope is const and so has internal linkage, which gives every
// file including this header its own copy of each array. The helper macro is undefined right after
// use so that it does not leak into including files.
#define QV_PWDBASE_CONSTANT(ident, text) constexpr char ident[] = text;
// Expands the list here, inside the namespace, into one constant per entry in list order, so a
// text added to the list appears both here and in the registered table. The group headings inside
// the list are block comments because a line comment would be spliced with the continued lines
// after it and swallow them.
QV_PWDBASE_STRINGS(QV_PWDBASE_CONSTANT)
#undef QV_PWDBASE_CONSTANT

}  // namespace qv::res::pwdbase

namespace qv {

/// Adds the database unit's texts to the resource-string registry as unit "pwdbase"; only the
/// first call registers.
void RegisterPwdBaseStrings();

}  // namespace qv
