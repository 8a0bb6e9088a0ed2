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

}  // namespace qv::res::pwdbase
