// acsdesk: the guard's desktop program. Started in its working folder, the folder that holds its
// keys, stats and users folders.
#include <QApplication>

#include "acsdesk/ip_system.h"
#include "acsdesk/program.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The program ends only by "Выйти" or by the main window's close, never because its last
  // visible window was closed (a user could otherwise end the guard of their own session).
  app.setQuitOnLastWindowClosed(false);
  start_program();
  int status = app.exec();
  // Told to end by a signal: the session that runs ends in order before anything goes.
  status = finish_program(status);
  destroy_windows();
  // Closing the driver's handle unloads the driver.
  if (driver_handle != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(driver_handle);
  return status;
}
