// The exported Talvern_* functions of the library front live here.
