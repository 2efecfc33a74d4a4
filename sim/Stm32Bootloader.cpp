/*
 * Plays the device side of the STM32 serial bootloader, with a byte array as its flash. Feed
 * passes the host's bytes one by one to Step, which gathers them until the current state has the
 * number it needs, then checks them, acts, appends the answer and picks the next state through
 * Expect. StartCommand acknowledges a command code and sets up its first argument. Once synced, a
 * finished or refused command leads back to waiting for a two-byte command.
 */
#include "Stm32Bootloader.h"

namespace {

constexpr quint8 CmdGet = 0x00;
constexpr quint8 CmdGetVersion = 0x01;
constexpr quint8 CmdGetId = 0x02;
constexpr quint8 CmdReadMemory = 0x11;
constexpr quint8 CmdGo = 0x21;
constexpr quint8 CmdWriteMemory = 0x31;
constexpr quint8 CmdErase = 0x43;
constexpr quint8 CmdExtendedErase = 0x44;
constexpr quint8 Sync = 0x7F;

// Where char is signed, a byte such as 0x80 would widen to -128; going through quint8 keeps it 128
// in compares, shifts and counts.
quint8 U8(char c)
{
    return quint8(c);
}

quint8 XorOf(const QByteArray &bytes, int from, int count)
{
    quint8 x = 0;
    for (int i = from; i < from + count; ++i)
        x ^= U8(bytes[i]);
    return x;
}

QByteArray Hex(quint32 v)
{
    return "0x" + QByteArray::number(v, 16).rightJustified(8, '0');
}

} // namespace

TStm32Bootloader::TStm32Bootloader(QObject *parent)
    : QObject(parent)
    , flash(FlashSize, char(0xFF))
{
}

// A chunk may end in the middle of a command or hold several: state, collected and needed carry
// over between calls, so the answer can be empty or cover more than one command.
QByteArray TStm32Bootloader::Feed(const QByteArray &in)
{
    QByteArray out;
    for (char c : in)
        Step(c, out);
    return out;
}

void TStm32Bootloader::AbortCommand()
{
    // Before the first sync there is no command to drop, and moving to Command would skip the wait
    // for 0x7F.
    if (state != TState::WaitSync)
        Expect(TState::Command, 2);
}

// Clearing collected makes the next argument start at index 0. What a later state needs must live
// elsewhere, as the address does in its own field.
void TStm32Bootloader::Expect(TState s, int count)
{
    state = s;
    needed = count;
    collected.clear();
}

// Four bytes, highest first, then their XOR: 08 00 10 00 18 gives 0x08001000. *a is left alone
// when the length or checksum is wrong.
bool TStm32Bootloader::TakeAddress(quint32 *a) const
{
    if (collected.size() != 5 || XorOf(collected, 0, 4) != U8(collected[4]))
        return false;
    *a = (quint32(U8(collected[0])) << 24) | (quint32(U8(collected[1])) << 16)
       | (quint32(U8(collected[2])) << 8) | quint32(U8(collected[3]));
    return true;
}

void TStm32Bootloader::Erase(int page)
{
    flash.replace(page * PageSize, PageSize, QByteArray(PageSize, char(0xFF)));
}

void TStm32Bootloader::Step(char byte, QByteArray &out)
{
    if (state == TState::WaitSync) {
        // Until the baud rate is detected everything but 0x7F is line noise.
        if (U8(byte) == Sync) {
            out += Ack;
            Expect(TState::Command, 2);
            emit CommandDone("sync");
        }
        return;
    }

    // needed may grow while a state is active: the length bytes then stay in collected and the
    // same state runs again once the rest is in.
    collected += byte;
    if (collected.size() < needed)
        return;

    switch (state) {
    case TState::WaitSync:
        break;
    case TState::Command: {
        const quint8 code = U8(collected[0]);
        if (U8(collected[1]) != quint8(code ^ 0xFF)) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        StartCommand(code, out);
        return;
    }
    case TState::ReadAddress:
        if (!TakeAddress(&address) || address < FlashBase || address >= FlashBase + FlashSize) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        out += Ack;
        Expect(TState::ReadCount, 2);
        return;
    case TState::ReadCount: {
        const quint8 n = U8(collected[0]);
        // The count byte is one less than the length, so 0xFF asks for 256 bytes. A read may end
        // exactly at the end of flash but not cross it.
        const int count = n + 1;
        const quint32 offset = address - FlashBase;
        if (U8(collected[1]) != quint8(n ^ 0xFF) || offset + quint32(count) > quint32(FlashSize)) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        out += Ack;
        out += flash.mid(int(offset), count);
        emit CommandDone("read " + Hex(address) + ' ' + QByteArray::number(count));
        Expect(TState::Command, 2);
        return;
    }
    case TState::WriteAddress:
        if (!TakeAddress(&address) || address < FlashBase || address >= FlashBase + FlashSize) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        out += Ack;
        Expect(TState::WriteData, 1);
        return;
    case TState::WriteData: {
        // Count byte first, then count + 1 data bytes and the checksum.
        const int count = U8(collected[0]) + 1;
        // First pass, with only the count byte in: 0x03 means 4 data bytes, so needed becomes 1 +
        // 4 + 1 = 6 and this state runs again when all are there.
        if (needed == 1) {
            needed = 1 + count + 1;
            return;
        }
        const quint32 offset = address - FlashBase;
        // The checksum covers the count byte as well as the data, hence count + 1 bytes. A refused
        // write leaves the flash unchanged.
        if (XorOf(collected, 0, count + 1) != U8(collected[count + 1])
            || offset + quint32(count) > quint32(FlashSize)) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        // 0xF0 written over 0x3C leaves 0x30; over an erased 0xFF it leaves 0xF0.
        for (int i = 0; i < count; ++i)
            flash[int(offset) + i] = char(U8(flash[int(offset) + i]) & U8(collected[1 + i]));
        // Only grows: an erase does not lower it, so a later dump keeps its length and shows 0xFF
        // for erased pages.
        programmedEnd = std::max(programmedEnd, int(offset) + count);
        out += Ack;
        emit CommandDone("write " + Hex(address) + ' ' + QByteArray::number(count));
        emit FlashChanged();
        Expect(TState::Command, 2);
        return;
    }
    case TState::EraseHead: {
        const quint8 n = U8(collected[0]);
        if (n == 0xFF) {
            // Global erase: 0xFF 0x00.
            if (U8(collected[1]) != 0x00) {
                out += Nack;
            } else {
                flash.fill(char(0xFF));
                out += Ack;
                emit CommandDone("erase all");
                emit FlashChanged();
            }
            Expect(TState::Command, 2);
            return;
        }
        // n + 1 page numbers and the checksum; the first page is already in.
        if (needed == 2) {
            // For n = 1 this is 1 + 2 + 1 = 4 bytes. Even the shortest list needs 3, so the first
            // pass returns here; on the next one needed is no longer 2 and control falls through
            // to the checks.
            needed = 1 + (n + 1) + 1;
            if (collected.size() < needed)
                return;
        }
        [[fallthrough]];
    }
    case TState::ErasePages: {
        const int pages = U8(collected[0]) + 1;
        if (XorOf(collected, 0, pages + 1) != U8(collected[pages + 1])) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        // The whole list is checked before the first page is erased, so one bad number refuses it
        // with the flash untouched.
        for (int i = 0; i < pages; ++i) {
            const int page = U8(collected[1 + i]);
            if (page >= FlashSize / PageSize) {
                out += Nack;
                Expect(TState::Command, 2);
                return;
            }
        }
        for (int i = 0; i < pages; ++i)
            Erase(U8(collected[1 + i]));
        out += Ack;
        emit CommandDone("erase " + QByteArray::number(pages) + " pages");
        emit FlashChanged();
        Expect(TState::Command, 2);
        return;
    }
    case TState::ExtEraseHead: {
        const quint16 n = quint16((U8(collected[0]) << 8) | U8(collected[1]));
        if (needed == 2) {
            // 0xFFFF mass erase, 0xFFFE / 0xFFFD bank erases: checksum only.
            needed = n >= 0xFFFD ? 3 : 2 + 2 * (n + 1) + 1;
            return;
        }
        if (XorOf(collected, 0, needed - 1) != U8(collected[needed - 1])) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        if (n >= 0xFFFD) {
            flash.fill(char(0xFF));
            out += Ack;
            emit CommandDone("extended erase all");
            emit FlashChanged();
            Expect(TState::Command, 2);
            return;
        }
        const int pages = n + 1;
        for (int i = 0; i < pages; ++i) {
            const int page = (U8(collected[2 + 2 * i]) << 8) | U8(collected[3 + 2 * i]);
            if (page >= FlashSize / PageSize) {
                out += Nack;
                Expect(TState::Command, 2);
                return;
            }
        }
        for (int i = 0; i < pages; ++i)
            Erase((U8(collected[2 + 2 * i]) << 8) | U8(collected[3 + 2 * i]));
        out += Ack;
        emit CommandDone("extended erase " + QByteArray::number(pages) + " pages");
        emit FlashChanged();
        Expect(TState::Command, 2);
        return;
    }
    case TState::ExtErasePages:
        break;
    case TState::GoAddress:
        if (!TakeAddress(&address) || address < FlashBase || address >= FlashBase + FlashSize) {
            out += Nack;
            Expect(TState::Command, 2);
            return;
        }
        out += Ack;
        emit CommandDone("go " + Hex(address));
        // The parser is reset before GoRequested, so a directly connected slot finds it idle. The
        // Ack is still in out then and leaves only after Feed returns, so the slot must not drop
        // the port at once.
        Expect(TState::Command, 2);
        emit GoRequested(address);
        return;
    }
}

void TStm32Bootloader::StartCommand(quint8 code, QByteArray &out)
{
    switch (code) {
    case CmdGet: {
        // The list starts with a zero byte, so its length is given explicitly; a C string would
        // end there.
        const QByteArray codes = QByteArray::fromRawData(
            "\x00\x01\x02\x11\x21\x31\x44", 7);
        out += Ack;
        // Version and 7 codes make 8 bytes; minus 1 gives 7, which is the size of the list alone.
        out += char(codes.size());   // number of bytes that follow, minus 1
        out += char(Version);
        out += codes;
        out += Ack;
        emit CommandDone("get");
        Expect(TState::Command, 2);
        return;
    }
    case CmdGetVersion:
        out += Ack;
        out += char(Version);
        out += char(0x00);
        out += char(0x00);
        out += Ack;
        emit CommandDone("get version");
        Expect(TState::Command, 2);
        return;
    case CmdGetId:
        out += Ack;
        // Again one less than what follows: two id bytes, 0x04 and 0x32.
        out += char(0x01);
        out += char(ProductId >> 8);
        out += char(ProductId & 0xFF);
        out += Ack;
        emit CommandDone("get id");
        Expect(TState::Command, 2);
        return;
    case CmdReadMemory:
        out += Ack;
        Expect(TState::ReadAddress, 5);
        return;
    case CmdWriteMemory:
        out += Ack;
        Expect(TState::WriteAddress, 5);
        return;
    case CmdErase:
        out += Ack;
        Expect(TState::EraseHead, 2);
        return;
    case CmdExtendedErase:
        out += Ack;
        Expect(TState::ExtEraseHead, 2);
        return;
    case CmdGo:
        out += Ack;
        Expect(TState::GoAddress, 5);
        return;
    default:
        out += Nack;
        Expect(TState::Command, 2);
        return;
    }
}
