import pytest

import _kavrel


@pytest.fixture(scope="session")
def kv():
    return _kavrel
