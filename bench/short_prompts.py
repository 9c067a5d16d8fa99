"""Prompts of about 30 tokens (with the MiniLM tokenizer), shared by the embedder and gateway
benchmarks so both price the same request."""

PROMPTS = [
    "Write a Python function that reads a CSV file of orders, groups them by customer and "
    "returns the total each customer spent, sorted from highest to lowest.",
    "Explain in a few sentences why the sky looks blue during the day and turns red and "
    "orange around sunset, for a curious ten year old.",
    "Solve the equation 3x squared minus 12x plus 9 equals zero and show each step, then "
    "check both answers by substituting them back.",
    "Translate this sentence into French and German: the train to the airport leaves every "
    "twenty minutes from the second platform.",
]
