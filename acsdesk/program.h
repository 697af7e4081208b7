// The program's windows, created in their fixed order, and their end.
#pragma once

// Creates the eight windows in their order: TForm1 (whose constructor runs start_protection before
// any other window exists), TPasswordDlg, TForm2, TForm3, TOKBottomDlg, TOKBottomDlg1, TOKRightDlg,
// TForm4. All but the main window start hidden. When the driver could not be opened, says so once
// before the main window appears: the drive is then not guarded. Then shows the main window.
void start_program();

// Destroys the windows in the reverse order and forgets them.
void destroy_windows();
