#pragma once

// A Dropbox whose index of databases comes slowly, on a HostileHttpServer (both of the service's
// hosts, plain HTTP): the token check passes for any token, and a download answers with the head
// of a 64 MiB file, then 16 KiB of it every half second, or nothing more (silent). After six half
// seconds the connection ends, so that a client that never stops still ends.
//
//     qv::test::TSlowIndexDropbox dropbox(false);
//     auto sync = TPwdBaseWebSync::Create(dispatcher, dropbox.Endpoints());
//     ... a window's turn: if (dropbox.IndexStarted()) cancel = true; ...

#include <atomic>
#include <cstdint>
#include <string>

#include "sync/CloudEndpoints.h"
#include "tests/support/HostileHttpServer.h"
#include "tests/support/LoopbackEndpoints.h"

namespace qv::test {

class TSlowIndexDropbox final {
public:
    static constexpr std::int64_t kAnnounced = std::int64_t{64} << 20;

    explicit TSlowIndexDropbox(bool silent)
        : m_server([this, silent](HostileConnection& connection) { Serve(connection, silent); }) {}

    /// The service's addresses here, with a client id; the redirect listener takes any port.
    TCloudEndpoints Endpoints() const { return DropboxAt(m_server.Url(), m_server.Url()); }
    /// The head of the index has gone out.
    bool IndexStarted() const { return m_indexStarted; }
    const HostileHttpServer& Server() const { return m_server; }

private:
    void Serve(HostileConnection& connection, bool silent) {
        if (connection.Request().find("/2/users/get_current_account") != std::string::npos) {
            connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
            return;
        }
        const std::string size = std::to_string(kAnnounced);
        if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + size +
                             "\r\nDropbox-API-Result: {\"name\": \"databases.ini\", \"size\": " + size + "}\r\n\r\n"))
            return;
        m_indexStarted = true;
        const std::string piece(16 << 10, 'x');
        for (int i = 0; i < 6; ++i)
            if ((!silent && !connection.Send(piece)) || !connection.Pause(500)) return;
    }

    std::atomic<bool> m_indexStarted{false};
    // Last: stopped before what its handler uses goes.
    HostileHttpServer m_server;
};

}  // namespace qv::test
