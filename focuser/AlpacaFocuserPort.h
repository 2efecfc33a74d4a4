#pragma once

#include "FocuserPort.h"

#include <deque>
#include <memory>
#include <string>

// The focuser behind a MireltoAlpaca server, as a port: each command goes
// out as the server's "MireltoCommand" action (PUT .../action), which the
// server runs in its one-command-at-a-time queue, and the action's Value is
// the reply line that ReadLine() hands back. So the focuser core drives a
// focuser on another computer, or one that the server owns on this one,
// exactly as it drives a serial port.
//
// The path names the server and the focuser, as MakePath() writes it:
//     http://<address>:<port>/api/v1/focuser/<device number>
//
// Open() reaches the server, checks that the device offers the action, and
// connects the focuser there when nobody has yet. Close() only lets go:
// other clients may still use the focuser, so it is never disconnected from
// here. A server that does not answer, or a focuser the server has lost,
// fails the port as an unplugged serial device does; PathExists() then tells
// when the server has the focuser again.
//
// Requests are blocking (libcurl's easy interface on one kept-alive
// connection) with time-outs that fit the core's reply wait.
class TAlpacaFocuserPort : public TFocuserPort
{
public:
    TAlpacaFocuserPort();
    ~TAlpacaFocuserPort() override;

    TAlpacaFocuserPort(const TAlpacaFocuserPort &) = delete;
    TAlpacaFocuserPort &operator=(const TAlpacaFocuserPort &) = delete;

    // The path of focuser `device` on the server at address:port (an IPv6
    // address is put in brackets).
    static std::string MakePath(const std::string &address, int port, int device);

    bool Open(const std::string &path, std::string *error) override;
    void Close() override;
    bool IsOpen() const override { return open; }
    TStatus Write(const std::string &bytes, std::string *error) override;
    TStatus ReadLine(std::string *line, int timeoutMs, std::string *error) override;
    void DiscardInput() override;
    bool PathExists(const std::string &path) const override;

    // A command's whole round trip: the wait in the server's queue behind
    // another command, and the server's own wait for the focuser's reply.
    static constexpr int RequestTimeoutMs = 4000;
    // Connecting the focuser on the server runs its handshake, which waits
    // longer for a focuser that is slow to answer.
    static constexpr int ConnectFocuserTimeoutMs = 20000;
    // Reaching the server at all; on a network it is there within this.
    static constexpr int ReachTimeoutMs = 2000;

private:
    struct TAnswer;
    TAnswer Request(const std::string &method, const std::string &base, const std::string &member,
                    const std::string &form, int timeoutMs) const;
    TStatus Fail(const std::string &why, std::string *error);

    class TCurl;
    std::unique_ptr<TCurl> curl;
    bool open = false;
    std::string base;       // the path opened
    std::string shownName;  // the server and focuser as messages name them
    std::deque<std::string> lines;
    mutable unsigned transaction = 0;
    unsigned clientId;
};
