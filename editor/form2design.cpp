/*
 * Describes the password window: a word-wrapped prompt, a masked text box and one button, with tab
 * indices 0 to 2 in that order.
 */
#include "form2design.h"

using forms::ControlKind;

forms::FormDesign passwordDesign()
{
    forms::FormDesign d;
    d.name = QStringLiteral("Form2");
    d.caption = QStringLiteral("Энциклопедия. Kovilan. Ввод пароля");
    d.clientWidth = 5985;
    d.clientHeight = 1425;
    d.border = forms::Border::Sizable;
    d.controlBox = true;
    d.minButton = true;
    d.maxButton = false;
    d.placement = forms::Placement::CenterScreen;
    d.icon = QStringLiteral(":/Kovilan/kovilan.ico");
    forms::ControlDesign label1{QStringLiteral("Label1"), ControlKind::Label,
                                QStringLiteral("Для входа в редактор необходимо ввести пароль. Введите пароль."),
                                {240, 120, 5655, 375}, 0};
    // Wrapping lets the long prompt, and the error text form2.cpp puts there, fit in a
    // 375-twip-high label.
    label1.wordWrap = true;
    forms::ControlDesign text1{QStringLiteral("Text1"), ControlKind::TextBox, {}, {120, 480, 5775, 375}, 1};
    // Every typed character shows as '#', so the password never appears on screen.
    text1.passwordChar = u'#';
    text1.labelledBy = QStringLiteral("Label1");
    d.controls = {
        label1,
        text1,
        // "ОК" in Cyrillic letters.
        {QStringLiteral("Command1"), ControlKind::CommandButton, QStringLiteral("ОК"), {120, 960, 5775, 375}, 2},
    };
    return d;
}
