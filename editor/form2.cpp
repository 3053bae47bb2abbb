/*
 * Runs the password window's one action. Command1 compares the typed text with Password. A match
 * opens the editor and unloads this window. Anything else rewrites the prompt as an error and
 * beeps.
 */
#include "form2.h"

#include "form1.h"
#include "form2design.h"

#include <beep.h>
#include <commandbutton.h>
#include <label.h>
#include <textbox.h>

PasswordForm::PasswordForm()
    : forms::Form(passwordDesign())
{
    Label1 = control<forms::Label>(QStringLiteral("Label1"));
    Text1 = control<forms::TextBox>(QStringLiteral("Text1"));
    Command1 = control<forms::CommandButton>(QStringLiteral("Command1"));
    connect(Command1, &forms::CommandButton::clicked, this, &PasswordForm::Command1_Click);
    // Typing goes straight into the password box, with no click needed first.
    Text1->setFocus();
}

void PasswordForm::Command1_Click()
{
    // The typed text must equal Password exactly, letter case included.
    if (Text1->text() == Password) {
        // The editor is shown first, so the program never runs out of windows in between.
        auto *editor = new EditorForm;
        editor->showForm();
        editor->takeFocus();
        unload();
        return;
    }
    Label1->setText(QStringLiteral("Ошибка ввода пароля. Введите пароль."));
    forms::beep();
}
