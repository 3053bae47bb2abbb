#pragma once
// The drive list: the mounted volumes, by mount path. Selecting another one raises change once.

#include "volumes.h"

#include <QComboBox>
#include <functional>
#include <memory>

namespace forms {

class DriveList : public QComboBox
{
    Q_OBJECT
public:
    explicit DriveList(QWidget *parent);
    ~DriveList() override;

    // How a pending label is read, on a thread of its own: volumeLabel, unless a test gives a
    // reader that waits as a network drive whose server is gone does. For lists made afterwards.
    using LabelReader = std::function<QString(const QString &rootPath)>;
    static void readLabelsWith(LabelReader reader);

    // The mount path of the selected drive.
    QString drive() const;
    // Replaces the drives shown and selects the one that holds the working folder, raising nothing.
    void setDrives(const QList<Volume> &drives);
    // Selects a drive as the user would, raising change when it is another one.
    void selectDrive(const QString &rootPath);

signals:
    void change();

private:
    struct Pending;

    void onActivated(int index);
    void readPendingLabels();
    void showLabel(const QString &rootPath, const QString &label);

    QList<Volume> drives_;
    int current_ = -1;
    std::shared_ptr<Pending> pending_;
};

} // namespace forms
