/*
 * Looks up its Command1 button so a click unloads the form, takes focus whenever it is activated,
 * and fetches Label1 controls by index through label1Name.
 */
#include "form2.h"

#include <commandbutton.h>
#include <label.h>

Form2::Form2(forms::FormDesign design)
    : forms::Form(std::move(design))
{
    Command1 = control<forms::CommandButton>(QStringLiteral("Command1"));
    connect(Command1, &forms::CommandButton::clicked, this, &Form2::Command1_Click);
}

forms::Label *Form2::Label1(int index) const
{
    return control<forms::Label>(label1Name(index));
}

void Form2::onActivate()
{
    takeFocus();
}

void Form2::Command1_Click()
{
    unload();
}
