#pragma once

// A Dropbox at a test's addresses: its two hosts where the test's server listens, a client id,
// and a sign-in that reaches nothing, so that no test ever talks to the real service.
//
//     qv::test::FakeDropbox dropbox;
//     auto drive = std::make_unique<TDropBoxDrive>(qv::test::DropboxAt(dropbox.ApiUrl(), dropbox.ContentUrl()));

#include <string>

#include "sync/CloudEndpoints.h"

namespace qv::test {

/// An address where nothing listens (port 9, discard): an authorisation or a token request sent
/// there fails at once.
inline constexpr char kNowhereOAuthUrl[] = "http://127.0.0.1:9/oauth2";

/// Points the Dropbox of endpoints at api and content, with a client id. The authorisation goes
/// nowhere; the token address is token, or the same nowhere when token is "".
inline void PointDropboxAt(TCloudEndpoints& endpoints, const std::string& api, const std::string& content,
                           const std::string& token = "") {
    endpoints.Dropbox.OAuthUrl = kNowhereOAuthUrl;
    endpoints.Dropbox.TokenUrl = token;
    endpoints.Dropbox.ApiUrl = api;
    endpoints.Dropbox.ContentUrl = content;
    endpoints.Dropbox.ClientId = "client-id-1";
}

/// The endpoints of a Dropbox pointed as PointDropboxAt does; the redirect listener takes any
/// free port.
inline TCloudEndpoints DropboxAt(const std::string& api, const std::string& content, const std::string& token = "") {
    TCloudEndpoints endpoints;
    endpoints.RedirectPort = "0";
    PointDropboxAt(endpoints, api, content, token);
    return endpoints;
}

}  // namespace qv::test
