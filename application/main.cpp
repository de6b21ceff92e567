// staff-register: the employee register's windows over the employee database.
#include <QApplication>
#include <QFont>

#include "application/application.h"
#include "platform/qt_text.h"

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    platform::installFontSubstitutions();
    // The system's default GUI font, for message boxes and dialogs as for the windows.
    QFont font(QString::fromUtf8("\xe5\xae\x8b\xe4\xbd\x93"));  // 宋体
    font.setPixelSize(12);
    QApplication::setFont(font);
    app::Application application;
    return application.Run();
}
