/*
 * Calls choosePlatform before QApplication exists, then shows Form1 and runs the event loop.
 */
#include "form1.h"

#include <platform.h>

#include <QApplication>

int main(int argc, char *argv[])
{
    forms::choosePlatform();
    QApplication app(argc, argv);
    forms::keepPaintingThreads();
    auto *form = new Form1;
    form->showForm();
    return app.exec();
}
