// The program's windows, created in their fixed order, and their end.
#pragma once

// Creates the eight windows in their order: TForm1 (whose constructor runs start_protection before
// any other window exists), TPasswordDlg, TForm2, TForm3, TOKBottomDlg, TOKBottomDlg1, TOKRightDlg,
// TForm4. All but the main window start hidden. When the driver could not be opened, says so once
// before the main window appears: the drive is then not guarded. Then shows the main window.
void start_program();

// Destroys the windows in the reverse order and forgets them.
void destroy_windows();

// Once the event loop has ended, with the status it ended with: a session still running (the
// program was told to end by a signal) is ended in order without asking anyone (close_session),
// what failed on the way is printed, and the status the program exits with is answered; it is
// never 0 when a session had to be ended here.
int finish_program(int status);

// The end of a session when the program is told to end. From start_program on, SIGTERM, SIGINT
// and SIGHUP end the event loop with the status 128 + the signal's number, and from then on no
// session starts; finish_program then ends the session that runs. A display that is lost (the X
// server or the Wayland compositor gone, or acsdesk's connection to it killed) ends the program at
// once from inside the window system's layer (it exits with status 1): the session is ended in
// order right then, as the window system reports the loss, on the user-interface thread (a loss
// heard on another thread waits there until it is ended).
void end_on_signal(int number);
void end_on_lost_display();
