// The shared library is assembled from the layer archives.
