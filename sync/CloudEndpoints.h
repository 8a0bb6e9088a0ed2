#pragma once

// Where the cloud services live and how this installation is registered with them. Nothing here
// is built into the drives: the controller reads it from its settings file, tests point every
// address at loopback fakes.

#include <string>

namespace qv {

class TIniFile;

/// One service: its OAuth2 endpoints, its API addresses and the client registration.
struct TCloudServiceEndpoints {
    /// Prefix of this service's keys in the settings section ("Dropbox" gives "DropboxClientId").
    std::string SettingPrefix;
    /// Base address of the authorisation endpoint (no trailing "/").
    std::string OAuthUrl;
    /// Base address of the token endpoint; "" means the same as OAuthUrl.
    std::string TokenUrl;
    /// Base address of the metadata API.
    std::string ApiUrl;
    /// Base address of file transfers where the service has a host of its own for them; ""
    /// where it has none.
    std::string ContentUrl;
    std::string ClientId;
    std::string ClientSecret;

    /// The settings key of the client id ("DropboxClientId").
    std::string ClientIdKey() const { return SettingPrefix + "ClientId"; }
};

struct TCloudEndpoints {
    TCloudServiceEndpoints Dropbox{"Dropbox",
                                   "https://www.dropbox.com/oauth2",
                                   "https://api.dropboxapi.com/oauth2",
                                   "https://api.dropboxapi.com",
                                   "https://content.dropboxapi.com",
                                   {},
                                   {}};
    TCloudServiceEndpoints Google{"Google",
                                  "https://accounts.google.com/o/oauth2",
                                  "https://oauth2.googleapis.com",
                                  "https://www.googleapis.com",
                                  {},
                                  {},
                                  {}};
    /// A file of trusted CA certificates for every request to the services; "" trusts the
    /// system's.
    std::string CABundle;
    /// TCP port of the loopback listener that receives the browser's redirect; "0" takes any
    /// free port (the redirect address then names the port that was bound).
    std::string RedirectPort = "44532";
};

namespace cloudsettings {
/// The settings section that holds the endpoints.
constexpr char kSection[] = "Cloud";
// Keys of each service, after its SettingPrefix.
constexpr char kClientId[] = "ClientId";
constexpr char kClientSecret[] = "ClientSecret";
constexpr char kOAuthUrl[] = "OAuthUrl";
constexpr char kTokenUrl[] = "TokenUrl";
constexpr char kApiUrl[] = "ApiUrl";
constexpr char kContentUrl[] = "ContentUrl";
// Keys shared by the services.
constexpr char kCABundle[] = "CABundle";
constexpr char kRedirectPort[] = "RedirectPort";
}  // namespace cloudsettings

/// The endpoints of the settings section kSection: every key that is present and not empty
/// replaces the default; a trailing "/" of an address is dropped.
TCloudEndpoints ReadCloudEndpoints(const TIniFile& ini);

}  // namespace qv
