// The notices and the About box: one procedure serves them all.
#include "ui/ui.h"

BOOL NoticeDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;  // the focus goes to "OK", the first tab stop
    case WM_COMMAND:
        // Escape arrives as IDCANCEL and is deliberately left alone: a notice
        // must be read and acknowledged.
        if (wParam == IDOK) {
            EndDialog(dialog, 1);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        EndDialog(dialog, 1);
        return TRUE;
    default:
        return FALSE;
    }
}
