/*
 * Editor window for numbered entry files. Two buttons move a counter that picks the file number,
 * one saves the two text boxes and the current picture name to that number's file, another loads
 * them back, and a click in the file list shows that file as the entry's picture. picture_ holds
 * the name a save writes; it changes only on a load or when a clicked picture can be shown.
 * Failures in saving, loading and showing pictures are caught and answered with a beep.
 */
#include "form1.h"

#include "entryfile.h"
#include "form1design.h"

#include <beep.h>
#include <busy.h>
#include <commandbutton.h>
#include <filelist.h>
#include <filenames.h>
#include <files.h>
#include <formserror.h>
#include <label.h>
#include <picture.h>
#include <picturebox.h>
#include <textbox.h>
#include <units.h>

#include <limits>

EditorForm::EditorForm()
    : forms::Form(editorDesign())
{
    Command1 = control<forms::CommandButton>(QStringLiteral("Command1"));
    Command2 = control<forms::CommandButton>(QStringLiteral("Command2"));
    Command3 = control<forms::CommandButton>(QStringLiteral("Command3"));
    Command4 = control<forms::CommandButton>(QStringLiteral("Command4"));
    Command5 = control<forms::CommandButton>(QStringLiteral("Command5"));
    Label1 = control<forms::Label>(QStringLiteral("Label1"));
    Text1 = control<forms::TextBox>(QStringLiteral("Text1"));
    Text2 = control<forms::TextBox>(QStringLiteral("Text2"));
    Picture1 = control<forms::PictureBox>(QStringLiteral("Picture1"));
    File1 = control<forms::FileList>(QStringLiteral("File1"));
    connect(Command1, &forms::CommandButton::clicked, this, &EditorForm::Command1_Click);
    connect(Command2, &forms::CommandButton::clicked, this, &EditorForm::Command2_Click);
    connect(Command3, &forms::CommandButton::clicked, this, &EditorForm::Command3_Click);
    connect(Command4, &forms::CommandButton::clicked, this, &EditorForm::Command4_Click);
    connect(Command5, &forms::CommandButton::clicked, this, &EditorForm::Command5_Click);
    connect(File1, &forms::FileList::click, this, &EditorForm::File1_Click);
    Command1->setFocus();
}

void EditorForm::onLoad()
{
    number_ = 0;
    pokaz();
}

void EditorForm::pokaz()
{
    Label1->setText(QString::number(number_));
}

// True only when the picture is shown; on failure the box is cleared, so no earlier picture stays
// on view next to a name it does not belong to.
bool EditorForm::risunok(const QString &name)
{
    try {
        // A name with a folder part is refused the same way a picture that fails to load is.
        if (!isBareFileName(name))
            throw forms::FormsError(QStringLiteral("%1 is not a file of the working folder").arg(forms::shownName(name)));
        Picture1->setPicture(forms::loadPicture(forms::joinPath(forms::workingFolder(), name)));
        return true;
    } catch (const forms::FormsError &) {
        Picture1->clear();
        forms::beep();
        return false;
    }
}

void EditorForm::Command1_Click()
{
    if (number_ > 0) {
        --number_;
        pokaz();
    }
}

void EditorForm::Command2_Click()
{
    // The number stays within 0..32767, so the files run from "0.enc" to "32767.enc"; past the top
    // it beeps instead of counting on.
    if (number_ == std::numeric_limits<qint16>::max()) {
        forms::beep();
        return;
    }
    ++number_;
    pokaz();
}

void EditorForm::Command3_Click()
{
    try {
        // The picture part is picture_ from the last load or click, not anything read from the
        // picture box.
        writeEntry(entryFileName(number_), {picture_, Text1->text(), Text2->text()});
    } catch (const EntryFileError &) {
        forms::beep();
    } catch (const forms::FormsError &) {
        forms::beep();
    }
}

void EditorForm::Command4_Click()
{
    Entry entry;
    try {
        // On a worker thread: the file may lie on a slow medium; the window keeps painting.
        forms::runWithoutInput([&] { entry = readEntry(entryFileName(number_)); });
    } catch (const EntryFileError &) {
        forms::beep();
        return;
    } catch (const forms::FormsError &) {
        forms::beep();
        return;
    }
    // Text1 is the description and Text2 the name, mirroring the save, so text round-trips except
    // for line breaks, which encodeEntry turns into spaces.
    Text1->setText(entry.description);
    Text2->setText(entry.name);
    picture_ = entry.picture;
    // An empty picture name means the entry has no picture: the box is cleared without a beep.
    if (picture_.isEmpty()) {
        Picture1->clear();
        return;
    }
    QString name = picture_;
    // The stored shown name is turned back into a working-folder name; when that lookup throws,
    // the stored text is tried unchanged. Names that are not bare skip this, and risunok refuses
    // them with a beep.
    if (isBareFileName(name)) {
        try {
            name = forms::nameOfShown(forms::workingFolder(), name);
        } catch (const forms::FormsError &) {
        }
    }
    // The result is ignored: picture_ keeps the loaded name even when it cannot be shown, so a
    // later save writes it back unchanged.
    risunok(name);
}

void EditorForm::Command5_Click()
{
    File1->setPattern(QStringLiteral("*.dat"));
    File1->setPattern(QStringLiteral("*.gif"));
}

void EditorForm::File1_Click()
{
    const QString name = File1->fileName();
    // No file selected: the picture and picture_ stay as they are.
    if (name.isEmpty())
        return;
    // The picture name changes only when the picture can be shown. It is the name as shown, the
    // text an entry file holds.
    if (risunok(name))
        picture_ = forms::shownName(name);
}
