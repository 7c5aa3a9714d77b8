// libTolvex: the C interface.
