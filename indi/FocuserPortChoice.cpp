/*
 * Passes each port call on to the serial or the Alpaca port, whichever kind names; both objects
 * exist all the time and Choose() switches between them.
 */
#include "FocuserPortChoice.h"

void TFocuserPortChoice::Choose(TKind k)
{
    // Choosing the same kind again leaves an open port open. Otherwise Close() has to come before
    // the assignment, since Chosen() goes by kind.
    if (k == kind)
        return;
    // The core opens the new port on its next Connect().
    Chosen().Close();
    kind = k;
}

TFocuserPort &TFocuserPortChoice::Chosen()
{
    // The cast gives both branches one type, the base class.
    return kind == TKind::Serial ? static_cast<TFocuserPort &>(serial) : alpaca;
}

const TFocuserPort &TFocuserPortChoice::Chosen() const
{
    return kind == TKind::Serial ? static_cast<const TFocuserPort &>(serial) : alpaca;
}

bool TFocuserPortChoice::Open(const std::string &path, std::string *error)
{
    return Chosen().Open(path, error);
}

void TFocuserPortChoice::Close()
{
    Chosen().Close();
}

bool TFocuserPortChoice::IsOpen() const
{
    return Chosen().IsOpen();
}

TFocuserPort::TStatus TFocuserPortChoice::Write(const std::string &bytes, std::string *error)
{
    return Chosen().Write(bytes, error);
}

TFocuserPort::TStatus TFocuserPortChoice::ReadLine(std::string *line, int timeoutMs, std::string *error)
{
    return Chosen().ReadLine(line, timeoutMs, error);
}

void TFocuserPortChoice::DiscardInput()
{
    Chosen().DiscardInput();
}

bool TFocuserPortChoice::PathExists(const std::string &path) const
{
    return Chosen().PathExists(path);
}
