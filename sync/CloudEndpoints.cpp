/*
 * Overlays the settings file's Cloud section on the defaults of TCloudEndpoints; a key that is
 * missing or empty leaves its default unchanged.
 */
#include "sync/CloudEndpoints.h"

#include "base/IniFile.h"

namespace qv {

namespace {

void ReadValue(const TIniFile& ini, const std::string& key, std::string& value) {
    std::string text = ini.ReadString(cloudsettings::kSection, key, "");
    // An empty entry counts as absent, so it cannot clear a default.
    if (!text.empty()) value = std::move(text);
}

void ReadAddress(const TIniFile& ini, const std::string& key, std::string& value) {
    ReadValue(ini, key, value);
    while (!value.empty() && value.back() == '/') value.pop_back();
}

void ReadService(const TIniFile& ini, TCloudServiceEndpoints& service) {
    // Keys are the prefix plus the key name: "Dropbox" and "ApiUrl" give "DropboxApiUrl".
    const std::string& prefix = service.SettingPrefix;
    ReadAddress(ini, prefix + cloudsettings::kOAuthUrl, service.OAuthUrl);
    ReadAddress(ini, prefix + cloudsettings::kTokenUrl, service.TokenUrl);
    ReadAddress(ini, prefix + cloudsettings::kApiUrl, service.ApiUrl);
    ReadAddress(ini, prefix + cloudsettings::kContentUrl, service.ContentUrl);
    // Client credentials are read as they stand; no slashes are trimmed.
    ReadValue(ini, prefix + cloudsettings::kClientId, service.ClientId);
    ReadValue(ini, prefix + cloudsettings::kClientSecret, service.ClientSecret);
}

}  // namespace

TCloudEndpoints ReadCloudEndpoints(const TIniFile& ini) {
    TCloudEndpoints endpoints;
    ReadService(ini, endpoints.Dropbox);
    ReadService(ini, endpoints.Google);
    // Shared keys carry no service prefix.
    ReadValue(ini, cloudsettings::kCABundle, endpoints.CABundle);
    ReadValue(ini, cloudsettings::kRedirectPort, endpoints.RedirectPort);
    return endpoints;
}

}  // namespace qv
