"""The main example: import the module and show what it offers."""
import _kavrel

print("_kavrel", _kavrel.__version__)
print("public names:", ", ".join(_kavrel.__all__))
