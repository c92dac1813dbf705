"""Fixed credentials of the local AWS stack (test keys only; they open nothing real).

The secret holds '+', '/', '=' and '%' on purpose, so that a client which forgets to
escape or decode something while signing is caught.
"""

ACCESS_KEY_ID = "AKIAWEXILTESTKEY0001"
SECRET_ACCESS_KEY = "wexil+test/secret=KEY%0001"
REGION = "us-east-1"
ACCOUNT_ID = "123456789012"

# Every access key the gateway accepts, with its secret.
KEYS = {ACCESS_KEY_ID: SECRET_ACCESS_KEY}


def environ(endpoint_url=None):
    """Environment variables that point an AWS client at the stack with the test keys."""
    env = {
        "AWS_ACCESS_KEY_ID": ACCESS_KEY_ID,
        "AWS_SECRET_ACCESS_KEY": SECRET_ACCESS_KEY,
        "AWS_DEFAULT_REGION": REGION,
        "AWS_REGION": REGION,
    }
    if endpoint_url:
        env["AWS_ENDPOINT_URL"] = endpoint_url
    return env
