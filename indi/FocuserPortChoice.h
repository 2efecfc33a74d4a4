#pragma once

#include "AlpacaFocuserPort.h"
#include "FocuserPort.h"
#include "PosixFocuserPort.h"

// The driver's one port for the core, which is either of the two ways to
// the focuser the user can choose on the Connection tab: its serial device,
// or the focuser behind an Alpaca server. The choice changes only while
// the port is closed; every call goes to the port chosen.
class TFocuserPortChoice : public TFocuserPort
{
public:
    enum class TKind { Serial, AlpacaServer };

    void Choose(TKind kind);
    TKind Kind() const { return kind; }

    bool Open(const std::string &path, std::string *error) override;
    void Close() override;
    bool IsOpen() const override;
    TStatus Write(const std::string &bytes, std::string *error) override;
    TStatus ReadLine(std::string *line, int timeoutMs, std::string *error) override;
    void DiscardInput() override;
    bool PathExists(const std::string &path) const override;

private:
    TFocuserPort &Chosen();
    const TFocuserPort &Chosen() const;

    TKind kind = TKind::Serial;
    TPosixFocuserPort serial;
    TAlpacaFocuserPort alpaca;
};
