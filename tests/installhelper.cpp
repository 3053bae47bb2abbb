// A helper of the crash-state explorer (crashstates.py): the installer's run, without its window,
// as a process of its own that the explorer can trace.
//   installhelper SOURCE DIR   installs SOURCE into DIR plus "Trivalon" once
//   installhelper -            the same for each line "SOURCE<tab>DIR" of its standard input
// Each run prints the lines the window would draw, then "installed" or "failed" and an empty line.

#include <installation.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

void install(const QString &source, const QString &dir)
{
    Installation installation;
    const auto outcome = installation.run(source, dir, [](const QString &line) {
        // Each line leaves as it is drawn: the crash-state checks take the final line's moment from
        // where it stands among the installer's writes.
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
    std::printf("%s\n\n", outcome == Installation::Outcome::Installed ? "installed" : "failed");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3) {
        install(QFile::decodeName(argv[1]), QFile::decodeName(argv[2]));
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "-") {
        for (std::string line; std::getline(std::cin, line);) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos)
                return 2;
            install(QFile::decodeName(QByteArray::fromStdString(line.substr(0, tab))),
                    QFile::decodeName(QByteArray::fromStdString(line.substr(tab + 1))));
        }
        return 0;
    }
    std::fprintf(stderr, "usage: installhelper SOURCE DIR | installhelper -\n");
    return 2;
}
