// staff-register: the employee register's windows over the employee database.
#include <QApplication>

#include "application/application.h"
#include "platform/qt_text.h"
#ifdef ZR_HAVE_GRID
#include "grid/grid_component.h"
#endif

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    platform::installFontSubstitutions();
    app::Application application;
#ifdef ZR_HAVE_GRID
    grid::registerGridComponent();
#endif
    return application.Run();
}
