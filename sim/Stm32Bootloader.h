#pragma once

#include <QByteArray>
#include <QObject>

// The STM32 system-memory bootloader as seen on its USART (ST AN3155), for a
// device with product id 0x432 (STM32F37x): 256 KiB of flash at 0x08000000
// in 2 KiB pages, erased to 0xFF. It speaks the byte protocol only: feed it
// what the host sent, send back what Feed() returns.
//
// Get advertises Get, Get Version, Get ID, Read Memory, Go, Write Memory and
// Extended Erase, as the real bootloader of this family does; the older Erase
// (0x43) is understood as well. Programming, like real flash, can only clear
// bits: writing over unerased bytes without an erase gives the AND of both,
// so a host that forgets to erase fails its verify.
class TStm32Bootloader : public QObject
{
    Q_OBJECT

public:
    static constexpr quint32 FlashBase = 0x08000000;
    static constexpr int FlashSize = 256 * 1024;
    static constexpr int PageSize = 2048;
    static constexpr quint16 ProductId = 0x432;
    static constexpr quint8 Version = 0x31;
    static constexpr char Ack = char(0x79);
    static constexpr char Nack = char(0x1F);

    explicit TStm32Bootloader(QObject *parent = nullptr);

    // Host bytes in, device bytes out.
    QByteArray Feed(const QByteArray &in);
    // A command cut off half-way (the host went away) is forgotten; the
    // baud-rate detection stays done, as on the chip.
    void AbortCommand();

    const QByteArray &Flash() const { return flash; }
    // Bytes from the start of flash up to the highest byte ever written.
    int ProgrammedLength() const { return programmedEnd; }

signals:
    void GoRequested(quint32 address);
    void FlashChanged();
    // One line per command, for the simulator's log.
    void CommandDone(const QByteArray &description);

private:
    enum class TState {
        WaitSync,
        Command,
        ReadAddress, ReadCount,
        WriteAddress, WriteData,
        EraseHead, ErasePages,
        ExtEraseHead, ExtErasePages,
        GoAddress,
    };

    void Step(char byte, QByteArray &out);
    void StartCommand(quint8 code, QByteArray &out);
    bool TakeAddress(quint32 *address) const;
    void Expect(TState state, int count);
    void Erase(int page);

    QByteArray flash;
    int programmedEnd = 0;
    TState state = TState::WaitSync;
    QByteArray collected;
    int needed = 0;
    quint32 address = 0;
};
