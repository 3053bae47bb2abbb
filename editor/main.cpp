/*
 * Starts the program by showing the password window, which opens the editor.
 */
#include "form2.h"

#include <platform.h>

#include <QApplication>

int main(int argc, char *argv[])
{
    forms::choosePlatform();
    QApplication app(argc, argv);
    forms::keepPaintingThreads();
    auto *form = new PasswordForm;
    form->showForm();
    return app.exec();
}
