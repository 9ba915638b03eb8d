/* A REXX script standing in for the application's program. */
say 'Hello from the Tolvex demo application.'
