document.addEventListener("DOMContentLoaded", function () {
  document.querySelector("h1").title = "Published with wexil";
});
