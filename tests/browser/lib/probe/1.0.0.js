// A shared library as the common site serves it.
window.probeLibrary = '1.0.0';
