#include "App.h"
#include "winServer.h"

int main(int argc, char** argv)
{
    App app(argc, argv);
    GiveVersionData(app);

    winServer window;
    window.show();
    return app.exec();
}
