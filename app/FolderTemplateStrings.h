#pragma once

// The vocabulary of the built-in folder templates: the template names and every section and
// field name they use that the database model does not have already (its own names, "Title",
// "General" and the like, are in unit "pwdbase"). The resources stay in English; these strings
// are how a translation of the program reaches the names a template writes into a folder.

namespace qv::res::foldertemplatestrings {

#define QV_FOLDERTEMPLATE_STRINGS(X)                  \
    X(ftres_web_accounts, "Web accounts")             \
    X(ftres_notes, "Notes")                           \
    X(ftres_credit_cards, "Credit cards")             \
    X(ftres_persons, "Persons")                       \
    X(ftres_software_licenses, "Software licenses")   \
    X(ftres_expires, "Expires")                       \
    X(ftres_owner, "Owner")                           \
    X(ftres_card_number, "Card number")               \
    X(ftres_pin_code, "PIN code")                     \
    X(ftres_cvv2, "CVV2")                             \
    X(ftres_personal_info, "Personal info")           \
    X(ftres_work, "Work")                             \
    X(ftres_additional_info, "Additional info")       \
    X(ftres_first_name, "First name")                 \
    X(ftres_last_name, "Last name")                   \
    X(ftres_mobile_phone, "Mobile phone")             \
    X(ftres_e_mail, "E-Mail")                         \
    X(ftres_home_phone, "Home phone")                 \
    X(ftres_webpage, "Webpage")                       \
    X(ftres_address, "Address")                       \
    X(ftres_postal_code, "Postal code")               \
    X(ftres_city, "City")                             \
    X(ftres_state_province, "State/Province")         \
    X(ftres_country, "Country")                       \
    X(ftres_birthday, "Birthday")                     \
    X(ftres_company, "Company")                       \
    X(ftres_job_title, "Job title")                   \
    X(ftres_work_phone, "Work phone")                 \
    X(ftres_fax, "Fax")                               \
    X(ftres_work_e_mail, "Work E-Mail")               \
    X(ftres_work_webpage, "Work Webpage")             \
    X(ftres_work_address, "Work Address")             \
    X(ftres_serial_number, "Serial number")           \
    X(ftres_registration_data, "Registration data")

#define QV_FOLDERTEMPLATE_CONSTANT(ident, text) constexpr char ident[] = text;
QV_FOLDERTEMPLATE_STRINGS(QV_FOLDERTEMPLATE_CONSTANT)
#undef QV_FOLDERTEMPLATE_CONSTANT

}  // namespace qv::res::foldertemplatestrings
