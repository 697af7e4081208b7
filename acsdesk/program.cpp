/*
 * Builds the program's windows and destroys them in reverse, through the global pointers by which
 * the windows reach each other.
 */
#include "acsdesk/program.h"

#include "acsdesk/add_user.h"
#include "acsdesk/admin_window.h"
#include "acsdesk/auth.h"
#include "acsdesk/encrypt_window.h"
#include "acsdesk/frame.h"
#include "acsdesk/ip_system.h"
#include "acsdesk/ip_system_window.h"
#include "acsdesk/password.h"
#include "acsdesk/password_change.h"
#include "acsdesk/user_window.h"

void start_program() {
  Form1 = new TForm1;
  PasswordDlg = new TPasswordDlg;
  Form2 = new TForm2;
  Form3 = new TForm3;
  OKBottomDlg = new TOKBottomDlg;
  OKBottomDlg1 = new TOKBottomDlg1;
  OKRightDlg = new TOKRightDlg;
  Form4 = new TForm4;
  // Form1's constructor has already tried to open the driver, so the handle shows the result here.
  if (driver_handle == win32::INVALID_HANDLE_VALUE) {
    ui::message_box("ошибка", "Драйвер защиты не загружен: диск A: не защищен");
  }
  Form1->show();
}

namespace {

// Taking the pointer by reference sets the global itself to null, so no destroyed window stays
// reachable through it.
template <class Window>
void destroy(Window*& window) {
  delete window;
  window = nullptr;
}

}  // namespace

void destroy_windows() {
  destroy(Form4);
  destroy(OKRightDlg);
  destroy(OKBottomDlg1);
  destroy(OKBottomDlg);
  destroy(Form3);
  destroy(Form2);
  destroy(PasswordDlg);
  destroy(Form1);
}
