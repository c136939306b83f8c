/*
 * Starts the console: after the platform's limit set-up, it makes the application, gives it
 * version data, shows the main window and runs the event loop until it ends.
 */
#include "App.h"
#include "winServer.h"
#include "platform/DescriptorBudget.h"
#include "platform/FileSizeLimit.h"

int main(int argc, char** argv)
{
    IgnoreFileSizeLimitSignal();
    RaiseDescriptorLimit();
    App app(argc, argv);
    GiveVersionData(app);

    winServer window;
    window.show();
    return app.exec();
}
