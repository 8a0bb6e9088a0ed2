#pragma once

// Message texts of the database unit, shown to the user as they stand.

namespace qv::res::pwdbase {

constexpr char sPwdAccessDenied[] = "Access denied.";
constexpr char sInvalidFieldValue[] = "Invalid field value.";
constexpr char sEncryptionAlgorithmNotFound[] = "Encryption algorithm not found.";
constexpr char sNoEncryptionAlgorithms[] = "No encryption algorithms in source stream.";
constexpr char sEmptyCipherList[] = "No encryption algorithms to write with.";
constexpr char sErr_InvalidPassword[] = "The password is incorrect.";
constexpr char sDirectBufferInBlock[] = "Direct buffer operation while in block.";
constexpr char sInvalidDataType[] = "Invalid data type.";
constexpr char sUnexpectedType[] = "Unexpected type %d. Expected: %d.";
constexpr char sUnexpectedBeginBlock[] = "Unexpected begin block.";
constexpr char sSeekOffsetMustBe0[] = "Seek offset must be 0.";
constexpr char sDataDamaged[] = "The data is damaged.";
constexpr char sNoFreeTempFileName[] = "No free temporary file name in \"%s\".";
constexpr char sTooManyCiphers[] = "Too many encryption algorithms.";
constexpr char sDataTooLarge[] = "The data is too large to be stored.";

// Items, folders and search
constexpr char sNotInEditMode[] = "Not in edit mode.";
constexpr char sDuplicateFolderName[] = "Duplicate folder name '%s'.";
constexpr char sListIndexOutOfBounds[] = "List index out of bounds (%d)";
constexpr char sUnknownItemType[] = "Unknown item type.";
constexpr char sEmptySearchText[] = "Empty search text.";
constexpr char sMoveIntoOwnSubtree[] = "A folder cannot be moved into itself or into one of its subfolders.";
constexpr char sMoveTargetNotFolder[] = "Items can only be moved into a folder of the same database.";
constexpr char sFoldersTooDeep[] = "Folders are nested too deeply.";

// Field layouts
constexpr char sInvalidFieldType[] = "Invalid field type: %d";
constexpr char sInvalidFieldSubType[] = "Invalid field subtype: %d";
constexpr char sFieldCanNotBeModified[] = "Field \"%s\" can not be modified.";
constexpr char sPersistentFieldNotDeleted[] = "Persistent field \"%s\" (%d) can not be deleted.";
constexpr char sFolderNotEmpty[] = "Folder is not empty.";
constexpr char sAddChangeActEmptyUid[] = "AddChangeAct: Field UID is empty.";
constexpr char sAssignEmptyUid[] = "Assign: Field UID is empty.";
constexpr char sErrorConvertingDate[] = "Error converting date to string: ";
constexpr char sDescrCreated[] = "Creation date of a record";
constexpr char sDescrModified[] = "Last modification date of a record";
constexpr char sDescrExpire[] = "Expiration date of a record";
constexpr char sDescrModifiedBy[] = "User who made last modification of a record";
constexpr char fcatGeneral[] = "General";
constexpr char fcatAdvanced[] = "Advanced";
constexpr char fnCaption[] = "Title";
constexpr char fnUser[] = "User name";
constexpr char fnAccount[] = "Account";
constexpr char fnUrl[] = "URL";
constexpr char fnPassword[] = "Password";
constexpr char fnModifyDate[] = "Modified";
constexpr char fnCreationDate[] = "Created";
constexpr char fnExpDate[] = "Expire on";
constexpr char fnDescription[] = "Description";
constexpr char fnModifiedBy[] = "Modified by";

// Database
constexpr char sDefUser[] = "Default";
constexpr char sDefUserDescription[] = "Default user rights";
constexpr char sUserDisabled[] = "User '%s' is disabled.";

// Database file
constexpr char sErr_InvalidSignature[] = "Invalid database signature.\r%s";
constexpr char sErr_UnsupportedVersion[] = "Unsupported database version: %d.%d";
constexpr char sDbNotLocked[] = "Database is not locked.";
constexpr char sCantLockDb[] = "Cannot lock database '%s' for exclusive access.";
constexpr char sFileArchiveError[] = "Error while reading file archive part of the database.";
constexpr char sEmptyPassword[] = "Empty password.";
constexpr char sNewCopyKept[] = "Cannot replace the database file \"%s\"; its new copy is kept in \"%s\". %s";

constexpr char sLogonUserMissing[] = "The logged-on user no longer exists in the database.";

// Attachments
constexpr char sIncorrectAttachmentSize[] = "Incorrect attachment size.";
constexpr char sStoredSizeIsZero[] = "StoredSize is 0.";
constexpr char sSavingDb[] = "Saving %s...";
constexpr char sAttachmentsUnreadable[] =
    "The attachments of this database could not be read when it was opened; it cannot be saved with them.";
constexpr char sAttachmentTooLarge[] = "The attachment archive is too large to be stored.";
constexpr char sAttachmentNotWritable[] = "The attachment \"%s\" cannot be written anew.";

// Merging
constexpr char sSyncInserted[] = "Items inserted: %d";
constexpr char sSyncUpdated[] = "Items updated: %d";
constexpr char sSyncDeleted[] = "Items deleted: %d";
constexpr char sSyncAccessDenied[] = "Access denied: %d";

// Users and groups
constexpr char sUserGuidInUse[] = "The user or group '%s' already has this GUID; each needs its own.";
constexpr char sMemberNotOfGroup[] = "'%s' cannot be a member of '%s': only users are members, and only of groups.";

}  // namespace qv::res::pwdbase
