/*
 * Checks a command line against a fixed table of commands and copies the port number, address and
 * image path out of it. The parser walks the arguments once, with commandIndex as the current
 * command and seen as the options it has had so far; finishCommand() closes a command when the
 * next one starts or the arguments end. The first mismatch ends the parse with a message, and
 * options may then be partly filled.
 */
#include "LoaderOptions.h"

#include <QMap>
#include <QSet>

namespace {

struct TCommand
{
    const char *name;
    // Options that take a value, with the only value accepted (nullptr: any
    // value, checked on its own below).
    QMap<QString, const char *> valued;
    // Options without a value.
    QStringList flags;
};

// The position in this list is the order required on the command line: ParseLoaderOptions()
// compares indexes. A command moved here moves in the accepted command line too.
const QList<TCommand> &Commands()
{
    static const QList<TCommand> commands = {
        {"-c",
         {{QStringLiteral("--pn"), nullptr},
          {QStringLiteral("--br"), "115200"},
          {QStringLiteral("--db"), "8"},
          {QStringLiteral("--pr"), "EVEN"},
          {QStringLiteral("--sb"), "1"},
          {QStringLiteral("--ec"), "OFF"},
          {QStringLiteral("--to"), "5000"}},
         {}},
        {"-i", {}, {}},
        {"-e", {}, {QStringLiteral("--all")}},
        {"-d", {{QStringLiteral("--a"), nullptr}, {QStringLiteral("--fn"), nullptr}}, {}},
    };
    return commands;
}

const QString DeviceName = QStringLiteral("STM32F3_7x_8x_256K");

} // namespace

QString ParseLoaderOptions(const QStringList &arguments, TLoaderOptions &options)
{
    options = TLoaderOptions();
    const QList<TCommand> &commands = Commands();
    int commandIndex = -1;       // the command whose options are being read
    QSet<QString> seen;          // options of the current command

    // Every option in the table is mandatory, so a command is complete only when seen holds all of
    // them. Before the first command the index is -1 and there is nothing to check.
    auto finishCommand = [&]() -> QString {
        if (commandIndex < 0)
            return QString();
        const TCommand &c = commands[commandIndex];
        for (auto it = c.valued.cbegin(); it != c.valued.cend(); ++it) {
            if (!seen.contains(it.key()))
                return QStringLiteral("option %1 of %2 is missing").arg(it.key(), QLatin1String(c.name));
        }
        for (const QString &flag : c.flags) {
            if (!seen.contains(flag))
                return QStringLiteral("option %1 of %2 is missing").arg(flag, QLatin1String(c.name));
        }
        return QString();
    };

    for (int i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];

        // A new command?
        int found = -1;
        for (int k = 0; k < commands.size(); ++k) {
            if (arg == QLatin1String(commands[k].name))
                found = k;
        }
        if (found >= 0) {
            if (QString e = finishCommand(); !e.isEmpty())
                return e;
            // Only the next command in the table may follow. After -c (index 0), -e has index 2
            // instead of 1, so -i is reported as missing; a second -c has index 0, which is not
            // above the current one, and is reported as repeated.
            if (found != commandIndex + 1) {
                if (found <= commandIndex)
                    return QStringLiteral("command %1 is given more than once or out of order").arg(arg);
                return QStringLiteral("command %1 is missing before %2")
                    .arg(QLatin1String(commands[commandIndex + 1].name), arg);
            }
            commandIndex = found;
            seen.clear();
            if (arg == QLatin1String("-i")) {
                if (i + 1 >= arguments.size())
                    return QStringLiteral("command -i needs the device name %1").arg(DeviceName);
                // Takes the device name along with -i, so that the loop does not meet it as an
                // option.
                const QString &device = arguments[++i];
                if (device != DeviceName)
                    return QStringLiteral("unsupported device '%1' (only %2)").arg(device, DeviceName);
            }
            continue;
        }

        if (commandIndex < 0)
            return QStringLiteral("unexpected argument '%1': the command line must start with -c").arg(arg);
        const TCommand &c = commands[commandIndex];

        if (c.flags.contains(arg)) {
            if (seen.contains(arg))
                return QStringLiteral("option %1 is given more than once").arg(arg);
            seen.insert(arg);
            continue;
        }
        if (!c.valued.contains(arg)) {
            return QStringLiteral("unknown option '%1' for command %2").arg(arg, QLatin1String(c.name));
        }
        if (seen.contains(arg))
            return QStringLiteral("option %1 is given more than once").arg(arg);
        seen.insert(arg);
        if (i + 1 >= arguments.size())
            return QStringLiteral("option %1 needs a value").arg(arg);
        // The next argument is the value whatever it looks like: after --fn even "-e" is a file
        // name and starts no command.
        const QString &value = arguments[++i];
        const char *fixed = c.valued.value(arg);
        if (fixed) {
            if (value != QLatin1String(fixed))
                return QStringLiteral("option %1 must be %2, not '%3'").arg(arg, QLatin1String(fixed), value);
        } else if (arg == QLatin1String("--pn")) {
            bool ok = false;
            const int n = value.toInt(&ok, 10);
            // toInt() accepts a leading plus sign, hence the separate test: "3" passes and "+3" is
            // refused.
            if (!ok || n < 1 || n > MaxLoaderComPort || value.startsWith(QLatin1Char('+')))
                return QStringLiteral("the port number must be a whole number from 1 to %1, not '%2'")
                    .arg(MaxLoaderComPort)
                    .arg(value);
            options.portNumber = n;
        } else if (arg == QLatin1String("--a")) {
            bool ok = false;
            // Without the 0x prefix ok stays false and the value is refused. The comparison is by
            // number, so 0x8000000 and 0x08000000 both pass.
            const uint address = value.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                     ? value.mid(2).toUInt(&ok, 16)
                                     : 0;
            if (!ok || address != 0x08000000)
                return QStringLiteral("the start address must be 0x8000000, not '%1'").arg(value);
            options.address = address;
        } else if (arg == QLatin1String("--fn")) {
            if (value.isEmpty())
                return QStringLiteral("the firmware file name is empty");
            options.imagePath = value;
        }
    }

    // No further command arrives to close the last one, so it is closed here. With no arguments at
    // all the index is still -1, and the check below names -c as missing.
    if (QString e = finishCommand(); !e.isEmpty())
        return e;
    if (commandIndex < commands.size() - 1)
        return QStringLiteral("command %1 is missing").arg(QLatin1String(commands[commandIndex + 1].name));
    return QString();
}
