#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Reads stm32flash's output as it arrives, in chunks cut anywhere, and keeps
// track of what it is doing. stm32flash rewrites its progress line with
// carriage returns ("\rWrote and verified address 0x08000100 (0.39%) "), so
// both CR and LF end a piece of text.
class TFlashProgressParser
{
public:
    enum class TPhase { Connecting, Erasing, Writing, Done };

    // Returns true when the phase or the percentage changed.
    bool Feed(const QByteArray &chunk);

    TPhase Phase() const { return phase; }
    // Percentage of the write, 0 to 100; -1 before the first figure.
    int Percent() const { return percent; }
    // Each write is read back and compared block by block (-v).
    bool Verifying() const { return verifying; }
    // The last few lines that were not progress figures (errors and the
    // like), oldest first.
    QStringList Messages() const { return messages; }

private:
    bool Take(const QByteArray &piece, bool complete);

    QByteArray pending;
    TPhase phase = TPhase::Connecting;
    int percent = -1;
    bool verifying = false;
    QStringList messages;
};
