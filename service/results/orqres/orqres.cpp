// The suite's language resource library holds texts only; it is loaded as a data file.
