// Temporary stand-ins for functions whose modules are still being written. Each one
// fails or does nothing; whoever implements a function deletes its stand-in here.
