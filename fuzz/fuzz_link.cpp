// libFuzzer target for the link's receive-and-parse path: the input is a
// script of received byte chunks interleaved with enqueued commands. A small
// model of the queue runs alongside and every step is checked against it.
//
// Build (clang): CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
//     -DMIRELTO_FUZZ=ON -DMIRELTO_SANITIZE=ON && cmake --build build-fuzz --target fuzz_link
// Run: mkdir -p build-fuzz/corpus &&
//      build-fuzz/bin/fuzz_link -max_total_time=600 build-fuzz/corpus fuzz/corpus
// (new inputs go to the first folder; fuzz/corpus holds the seeds)

#define FUZZ_TARGET "fuzz_link"
#include "FuzzCheck.h"

#include "FakeChannel.h"
#include "SerInterface.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

namespace {

const QString Commands[] = {
    QStringLiteral("#QP!"), QStringLiteral("#QT!"), QStringLiteral("#QF!"),  QStringLiteral("#GT!"),
    QStringLiteral("#QN!"), QStringLiteral("#QM!"), QStringLiteral("#GC!"),  QStringLiteral("#GS!"),
    QStringLiteral("#QSN!"), QStringLiteral("#GT5!"), QStringLiteral("#MF!"), QStringLiteral("#SC;1;2;3;4!"),
};

// Checks what the link announces: bounded texts of the expected form.
class TCheckingDisplay : public QObject
{
public:
    void Attach(TSerialInterface *link)
    {
        connect(link, &TSerialInterface::GotPosition, this,
                [](const QString &line) { CHECK(line.size() <= 101 && line != QLatin1String("GTok!")); });
        connect(link, &TSerialInterface::GotTemperature, this, [](const QString &reading) {
            CHECK(reading.contains(QLatin1Char('.')) && reading != QLatin1String("99.99"));
            CHECK(reading.size() <= 101);
        });
        connect(link, &TSerialInterface::GotFirmware, this, [](const QString &version) { CHECK(version.size() <= 101); });
        connect(link, &TSerialInterface::GotSerialNumber, this, [](const QString &digits) {
            static const QRegularExpression form(QStringLiteral("^[0-9A-F]{8}$"));
            CHECK(form.match(digits).hasMatch());
        });
    }
};

// The queue as it must behave: one outstanding, FIFO, urgent at the head,
// every carriage return lets the next command go.
struct TModel
{
    std::deque<QByteArray> queue;
    bool waiting = false;
    QList<QByteArray> sent;
    bool failing = false;

    void Enqueue(const QString &cmd, bool urgent)
    {
        if (waiting) {
            if (urgent)
                queue.push_front(cmd.toLatin1());
            else
                queue.push_back(cmd.toLatin1());
            return;
        }
        waiting = true;
        if (!failing)
            sent.append(cmd.toLatin1());
    }
    // Returns false when a failed write ends the chunk.
    bool CarriageReturn()
    {
        if (!waiting)
            return true;
        if (queue.empty()) {
            waiting = false;
            return true;
        }
        const QByteArray next = queue.front();
        queue.pop_front();
        if (failing)
            return false;
        sent.append(next);
        return true;
    }
    void Receive(const QByteArray &bytes)
    {
        for (char c : bytes)
            if (c == '\r' && !CarriageReturn())
                return;
    }
};

struct TReader
{
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool AtEnd() const { return pos >= size; }
    uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    QByteArray Bytes(size_t n)
    {
        n = std::min(n, size - std::min(pos, size));
        QByteArray b(reinterpret_cast<const char *>(data + pos), qsizetype(n));
        pos += n;
        return b;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TCheckingDisplay display;
    TFakeChannel *channel = nullptr;
    TSerialInterface link(QStringLiteral("3"), [&](int n) {
        auto ch = std::make_unique<TFakeChannel>(n);
        channel = ch.get();
        return ch;
    });
    display.Attach(&link);
    link.SetOnGotSpeedParams([](qint32, qint32, qint32, qint32 n4) { CHECK(n4 == 0); });
    link.SetOnGotCurrentParams([](qint32, qint32, qint32, qint32) {});
    link.SetOnGotDeviceName([](const QString &S) { CHECK(!S.contains(QLatin1Char(';')) && S.size() <= 98); });

    TModel model;
    TReader in{data, size};
    while (!in.AtEnd()) {
        const uint8_t op = in.Byte();
        switch (op % 9) {
        case 0:
        case 1:
        case 2: { // a chunk of received bytes
            const QByteArray bytes = in.Bytes(in.Byte());
            channel->Deliver(bytes);
            model.Receive(bytes);
            break;
        }
        case 3:
        case 4: { // a known command, normal or urgent
            const QString &cmd = Commands[in.Byte() % (sizeof Commands / sizeof Commands[0])];
            const bool urgent = op % 9 == 4;
            try {
                urgent ? link.EnqueueUrgentCommand(cmd) : link.EnqueueCommand(cmd);
                CHECK(!model.failing || model.waiting);
            } catch (const EComPortError &) {
                CHECK(model.failing && !model.waiting);
            }
            model.Enqueue(cmd, urgent);
            break;
        }
        case 5: { // arbitrary command text
            const QString cmd = QString::fromLatin1(in.Bytes(in.Byte() % 16));
            try {
                link.EnqueueCommand(cmd);
            } catch (const EComPortError &) {
                CHECK(model.failing && !model.waiting);
            }
            model.Enqueue(cmd, false);
            break;
        }
        case 6: { // a long run of one byte value (up to 64 KB; the 1 MB line is a unit test)
            const char value = char(in.Byte());
            const int count = (int(in.Byte()) << 8) | in.Byte();
            const QByteArray bytes(count, value);
            channel->Deliver(bytes);
            model.Receive(bytes);
            break;
        }
        case 7: { // one whole line
            const QByteArray bytes = in.Bytes(in.Byte() % 120) + '\r';
            channel->Deliver(bytes);
            model.Receive(bytes);
            break;
        }
        case 8: // the port breaks: every later write fails
            channel->failWritesAfter = 0;
            model.failing = true;
            break;
        }
        CHECK(channel->written == model.sent);
        CHECK(link.IsQueueEmpty() == (!model.waiting && model.queue.empty()));
        CHECK(qsizetype(model.queue.size()) == link.QueuedCommands().size());
        for (size_t i = 0; i < model.queue.size(); ++i)
            CHECK(link.QueuedCommands().at(qsizetype(i)).toLatin1() == model.queue[i]);
    }
    return 0;
}
