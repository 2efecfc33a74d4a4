// libFuzzer target for the simulator's two parsers: the STM32 bootloader's
// byte protocol and the focuser's command handling. The first input byte
// picks the parser, the rest is what a host sends.
//
// Checked on every input: the bootloader's flash keeps its size and its
// programmed length stays inside it, and every reply it sends starts with
// ACK or NACK; the focuser answers every frame with one line (no CR or LF
// inside) except "#FWUPGRADE!", which it answers by leaving.

#include "FocuserSimulator.h"
#include "Stm32Bootloader.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

namespace {

void EnsureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_simulator";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
}

void FuzzBootloader(const QByteArray &in)
{
    TStm32Bootloader bootloader;
    // Fed in two halves, so that commands split across reads are covered.
    const int half = int(in.size()) / 2;
    for (const QByteArray &part : {in.left(half), in.mid(half)}) {
        const QByteArray out = bootloader.Feed(part);
        if (!out.isEmpty() && out[0] != TStm32Bootloader::Ack && out[0] != TStm32Bootloader::Nack)
            std::abort();
        if (bootloader.Flash().size() != TStm32Bootloader::FlashSize)
            std::abort();
        if (bootloader.ProgrammedLength() < 0 || bootloader.ProgrammedLength() > TStm32Bootloader::FlashSize)
            std::abort();
    }
    bootloader.AbortCommand();
    bootloader.Feed(in);
}

void FuzzFocuser(const QByteArray &in)
{
    TFocuserSimulator focuser(TFocuserSimulator::TSettings{});
    for (const QByteArray &piece : in.split('!')) {
        const QByteArray frame = piece + '!';
        const std::optional<QByteArray> reply = focuser.HandleCommand(frame);
        if (!reply) {
            if (frame != "#FWUPGRADE!")
                std::abort();
            continue;
        }
        if (reply->isEmpty() || reply->contains('\r') || reply->contains('\n'))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EnsureApplication();
    if (size == 0)
        return 0;
    const QByteArray in(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    if (data[0] & 1)
        FuzzBootloader(in);
    else
        FuzzFocuser(in);
    return 0;
}
